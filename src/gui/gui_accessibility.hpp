#pragma once

class QLabel;

namespace quorvane {

// What Qt 6.4 gives a screen reader on Linux, mended where it falls short:
// - a combo box is named by its label (Qt names it by its current entry) and
//   offers that entry as its value and, read-only, as its text;
// - the status line is a notification, so each new status is spoken;
// - an announcer, a notification too, speaks a combo box's new entry when
//   the keyboard changes it (Qt sends nothing a reader speaks).
// Installed once, before the window's widgets exist.
void install_accessibility();

// Tells the bus that the notification `label` now says its text.
void announce(QLabel* label);

} // namespace quorvane
