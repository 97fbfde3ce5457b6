#pragma once

class QLabel;
class QWidget;

namespace quorvane {

// What Qt 6.4 gives a screen reader on Linux, mended where it falls short:
// - a combo box is named by its label (Qt names it by its current entry) and
//   offers that entry as its value and, read-only, as its text;
// - the status line is a notification, so each new status is spoken;
// - an announcer, a notification too, speaks a combo box's new entry when
//   the keyboard changes it (Qt sends nothing a reader speaks);
// - a line edit's text is one attribute run (Qt's empty runs make Orca drop
//   the last character of the line it reads);
// - a hidden field's typed text goes to the bus as stars (Qt sends the
//   characters of the API key, and Orca speaks them).
// Installed once, before the window's widgets exist.
void install_accessibility();

// A line edit that never had its caret placed tells the bus of its caret when
// it first gets the focus, before Qt tells of the focus itself: Orca 43 takes
// that for a silent focus move and says nothing of the field. Placing every
// caret once, before any focus, leaves only the focus to be told.
void settle_carets(const QWidget& root);

// Tells the bus that the notification `label` now says its text.
void announce(QLabel* label);

} // namespace quorvane
