/*
 * Supplies the window's texts in eight languages and picks the one to show. Each language has a
 * constant table of key and text pairs, and TRANSLATIONS ties the tables to their language codes.
 * A lookup in I18n::t goes from the stored code to a table, from the key to an entry, and last
 * through placeholder filling if arguments were given. The language code is the only state that
 * changes and the only thing the mutex guards; the tables are fixed at compile time. A miss is
 * never an error: an unknown code leads to English, and an unknown key comes back as its own text.
 */
#include "gui/i18n.hpp"

#include <algorithm>

namespace quorvane {
namespace {

// Sizes all eight tables, so a new key means raising this number and adding a line to each table.
// One entry too many in a table fails to compile, but one too few does not: std::array fills the
// rest with entries whose key and text are empty, and lookups of the forgotten key then fall back
// to English.
constexpr std::size_t KEY_COUNT = 45;

// The reference table: I18n::t searches it when another language lacks a key, so a key missing
// here shows up in the window as the bare key. The names in braces are a contract with the
// callers, who pass arguments under exactly these names; a renamed placeholder stays visible with
// its braces. The two leading spaces of log_success and log_error are part of the text and indent
// the result under its "Processing" line. The err_no_key text asks for a restart because a running
// process does not see environment variables set outside it later.
constexpr std::array<Text, KEY_COUNT> EN_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "Source Language"},
    {"target_lang", "Target Language"},
    {"input_folder", "Input Folder"},
    {"output_folder", "Output Folder"},
    {"browse", "Browse..."},
    {"api_key", "API Key (or set ANTHROPIC_API_KEY env)"},
    {"model", "Model"},
    {"encoding", "Source Encoding"},
    {"extra_instructions", "Extra Instructions (optional)"},
    {"run", "Start Migration"},
    {"cancel", "Cancel"},
    {"clear_log", "Clear Log"},
    {"folder_frame", "Folder Selection"},
    {"lang_frame", "Language Pair"},
    {"api_frame", "API Settings"},
    {"options_frame", "Options"},
    {"log_frame", "Log"},
    {"status_ready", "Ready"},
    {"status_running", "Running..."},
    {"status_done", "Done"},
    {"status_cancelled", "Cancelled"},
    {"log_start", "Starting migration: {src} → {tgt}"},
    {"log_scanning", "Scanning for files..."},
    {"log_processing", "[{i}/{n}] Processing: {file}"},
    {"log_success", "  ✓ OK → {out}"},
    {"log_error", "  ✗ ERROR: {err}"},
    {"log_complete", "Migration complete. Success: {s}, Errors: {e}, Skipped: {k}"},
    {"log_cancel_request", "Cancel requested..."},
    {"err_no_input", "Please select an input folder."},
    {"err_no_output", "Please select an output folder."},
    {"err_no_source", "Please select a source language."},
    {"err_no_target", "Please select a target language."},
    {"err_same_lang", "Source and target languages must be different."},
    {"err_no_files", "No matching files found in input folder."},
    {"err_no_key", "Enter an API key, or set the ANTHROPIC_API_KEY environment variable and restart."},
    {"browse_input_title", "Select Input Folder"},
    {"browse_output_title", "Select Output Folder"},
    {"ui_lang", "UI Language"},
    {"resume", "Resume (skip converted)"},
    {"context", "Context injection"},
    {"ecosystem", "Ecosystem files"},
    {"log_resume_enabled", "Resume mode: will skip already-converted files."},
    {"log_context_enabled", "Context mode: priority files (config/constants) converted first."},
    {"log_ecosystem_enabled", "Ecosystem mode: project files will be converted."},
}};

// Keys and placeholder names stay untranslated here, since both are compared byte for byte; only
// the text around them is Japanese. A translation may move a placeholder within its sentence,
// because filling goes by name and not by position.
constexpr std::array<Text, KEY_COUNT> JA_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "変換元の言語"},
    {"target_lang", "変換先の言語"},
    {"input_folder", "入力フォルダー"},
    {"output_folder", "出力フォルダー"},
    {"browse", "参照..."},
    {"api_key", "APIキー（または環境変数 ANTHROPIC_API_KEY）"},
    {"model", "モデル"},
    {"encoding", "ソースのエンコーディング"},
    {"extra_instructions", "追加の指示（任意）"},
    {"run", "移行を開始"},
    {"cancel", "キャンセル"},
    {"clear_log", "ログを消去"},
    {"folder_frame", "フォルダーの選択"},
    {"lang_frame", "言語の組み合わせ"},
    {"api_frame", "API 設定"},
    {"options_frame", "オプション"},
    {"log_frame", "ログ"},
    {"status_ready", "準備完了"},
    {"status_running", "実行中..."},
    {"status_done", "完了"},
    {"status_cancelled", "キャンセル済み"},
    {"log_start", "移行を開始します: {src} → {tgt}"},
    {"log_scanning", "ファイルを検索しています..."},
    {"log_processing", "[{i}/{n}] 処理中: {file}"},
    {"log_success", "  ✓ OK → {out}"},
    {"log_error", "  ✗ エラー: {err}"},
    {"log_complete", "変換完了。成功: {s}, エラー: {e}, スキップ: {k}"},
    {"log_cancel_request", "キャンセルを要求しました..."},
    {"err_no_input", "入力フォルダーを選択してください。"},
    {"err_no_output", "出力フォルダーを選択してください。"},
    {"err_no_source", "変換元の言語を選択してください。"},
    {"err_no_target", "変換先の言語を選択してください。"},
    {"err_same_lang", "変換元と変換先には異なる言語を選択してください。"},
    {"err_no_files", "入力フォルダーに該当するファイルが見つかりません。"},
    {"err_no_key", "APIキーを入力するか、環境変数 ANTHROPIC_API_KEY を設定して再起動してください。"},
    {"browse_input_title", "入力フォルダーの選択"},
    {"browse_output_title", "出力フォルダーの選択"},
    {"ui_lang", "表示言語"},
    {"resume", "再開（変換済みをスキップ）"},
    {"context", "コンテキスト注入"},
    {"ecosystem", "エコシステムファイル"},
    {"log_resume_enabled", "再開モード: 変換済みのファイルはスキップします。"},
    {"log_context_enabled", "コンテキストモード: 優先ファイル（設定・定数）を先に変換します。"},
    {"log_ecosystem_enabled", "エコシステムモード: プロジェクトファイルも変換します。"},
}};

// Entries are found by key, so their order has no effect on lookups; keeping the order of the
// English table just makes a missing line easy to spot. log_success translates the word "OK" here,
// so log output should not be searched for that word to detect success.
constexpr std::array<Text, KEY_COUNT> ZH_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "源语言"},
    {"target_lang", "目标语言"},
    {"input_folder", "输入文件夹"},
    {"output_folder", "输出文件夹"},
    {"browse", "浏览..."},
    {"api_key", "API密钥（或设置 ANTHROPIC_API_KEY 环境变量）"},
    {"model", "模型"},
    {"encoding", "源文件编码"},
    {"extra_instructions", "附加说明（可选）"},
    {"run", "开始迁移"},
    {"cancel", "取消"},
    {"clear_log", "清除日志"},
    {"folder_frame", "选择文件夹"},
    {"lang_frame", "语言对"},
    {"api_frame", "API 设置"},
    {"options_frame", "选项"},
    {"log_frame", "日志"},
    {"status_ready", "就绪"},
    {"status_running", "运行中..."},
    {"status_done", "完成"},
    {"status_cancelled", "已取消"},
    {"log_start", "开始迁移: {src} → {tgt}"},
    {"log_scanning", "正在扫描文件..."},
    {"log_processing", "[{i}/{n}] 处理中: {file}"},
    {"log_success", "  ✓ 成功 → {out}"},
    {"log_error", "  ✗ 错误: {err}"},
    {"log_complete", "迁移完成。成功: {s}, 错误: {e}, 跳过: {k}"},
    {"log_cancel_request", "已请求取消..."},
    {"err_no_input", "请选择输入文件夹。"},
    {"err_no_output", "请选择输出文件夹。"},
    {"err_no_source", "请选择源语言。"},
    {"err_no_target", "请选择目标语言。"},
    {"err_same_lang", "源语言和目标语言不能相同。"},
    {"err_no_files", "在输入文件夹中未找到匹配的文件。"},
    {"err_no_key", "请输入 API 密钥，或设置 ANTHROPIC_API_KEY 环境变量后重新启动。"},
    {"browse_input_title", "选择输入文件夹"},
    {"browse_output_title", "选择输出文件夹"},
    {"ui_lang", "界面语言"},
    {"resume", "续传（跳过已转换的文件）"},
    {"context", "上下文注入"},
    {"ecosystem", "生态系统文件"},
    {"log_resume_enabled", "续传模式: 将跳过已转换的文件。"},
    {"log_context_enabled", "上下文模式: 先转换优先文件（配置/常量）。"},
    {"log_ecosystem_enabled", "生态系统模式: 将转换项目文件。"},
}};

// Each entry stands for itself: a key absent here would show its English text while the rest of
// the window stays Korean. If a key appeared twice, the first entry would win, because the search
// stops at the first match.
constexpr std::array<Text, KEY_COUNT> KO_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "원본 언어"},
    {"target_lang", "대상 언어"},
    {"input_folder", "입력 폴더"},
    {"output_folder", "출력 폴더"},
    {"browse", "찾아보기..."},
    {"api_key", "API 키 (또는 ANTHROPIC_API_KEY 환경변수 설정)"},
    {"model", "모델"},
    {"encoding", "원본 인코딩"},
    {"extra_instructions", "추가 지침 (선택 사항)"},
    {"run", "마이그레이션 시작"},
    {"cancel", "취소"},
    {"clear_log", "로그 지우기"},
    {"folder_frame", "폴더 선택"},
    {"lang_frame", "언어 쌍"},
    {"api_frame", "API 설정"},
    {"options_frame", "옵션"},
    {"log_frame", "로그"},
    {"status_ready", "준비"},
    {"status_running", "실행 중..."},
    {"status_done", "완료"},
    {"status_cancelled", "취소됨"},
    {"log_start", "마이그레이션 시작: {src} → {tgt}"},
    {"log_scanning", "파일을 찾는 중..."},
    {"log_processing", "[{i}/{n}] 처리 중: {file}"},
    {"log_success", "  ✓ 성공 → {out}"},
    {"log_error", "  ✗ 오류: {err}"},
    {"log_complete", "마이그레이션 완료. 성공: {s}, 오류: {e}, 건너뜀: {k}"},
    {"log_cancel_request", "취소를 요청했습니다..."},
    {"err_no_input", "입력 폴더를 선택하세요."},
    {"err_no_output", "출력 폴더를 선택하세요."},
    {"err_no_source", "원본 언어를 선택하세요."},
    {"err_no_target", "대상 언어를 선택하세요."},
    {"err_same_lang", "원본 언어와 대상 언어는 서로 달라야 합니다."},
    {"err_no_files", "입력 폴더에서 일치하는 파일을 찾을 수 없습니다."},
    {"err_no_key", "API 키를 입력하거나 ANTHROPIC_API_KEY 환경변수를 설정한 후 다시 시작하세요."},
    {"browse_input_title", "입력 폴더 선택"},
    {"browse_output_title", "출력 폴더 선택"},
    {"ui_lang", "UI 언어"},
    {"resume", "이어서 하기 (변환된 파일 건너뛰기)"},
    {"context", "컨텍스트 주입"},
    {"ecosystem", "에코시스템 파일"},
    {"log_resume_enabled", "이어서 하기 모드: 이미 변환된 파일은 건너뜁니다."},
    {"log_context_enabled", "컨텍스트 모드: 우선 파일(설정/상수)을 먼저 변환합니다."},
    {"log_ecosystem_enabled", "에코시스템 모드: 프로젝트 파일도 변환합니다."},
}};

// Two words for "language" are kept apart: "lenguaje" is the programming language being converted
// from or to, while "idioma" in ui_lang is the language of the interface. New texts should keep
// that distinction, which the single English word hides.
constexpr std::array<Text, KEY_COUNT> ES_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "Lenguaje de origen"},
    {"target_lang", "Lenguaje de destino"},
    {"input_folder", "Carpeta de entrada"},
    {"output_folder", "Carpeta de salida"},
    {"browse", "Examinar..."},
    {"api_key", "Clave API (o variable ANTHROPIC_API_KEY)"},
    {"model", "Modelo"},
    {"encoding", "Codificación de origen"},
    {"extra_instructions", "Instrucciones adicionales (opcional)"},
    {"run", "Iniciar migración"},
    {"cancel", "Cancelar"},
    {"clear_log", "Borrar registro"},
    {"folder_frame", "Selección de carpetas"},
    {"lang_frame", "Par de lenguajes"},
    {"api_frame", "Configuración de la API"},
    {"options_frame", "Opciones"},
    {"log_frame", "Registro"},
    {"status_ready", "Listo"},
    {"status_running", "En ejecución..."},
    {"status_done", "Terminado"},
    {"status_cancelled", "Cancelado"},
    {"log_start", "Iniciando migración: {src} → {tgt}"},
    {"log_scanning", "Buscando archivos..."},
    {"log_processing", "[{i}/{n}] Procesando: {file}"},
    {"log_success", "  ✓ OK → {out}"},
    {"log_error", "  ✗ ERROR: {err}"},
    {"log_complete", "Migración completa. Éxitos: {s}, Errores: {e}, Omitidos: {k}"},
    {"log_cancel_request", "Cancelación solicitada..."},
    {"err_no_input", "Seleccione una carpeta de entrada."},
    {"err_no_output", "Seleccione una carpeta de salida."},
    {"err_no_source", "Seleccione un lenguaje de origen."},
    {"err_no_target", "Seleccione un lenguaje de destino."},
    {"err_same_lang", "Los lenguajes de origen y destino deben ser distintos."},
    {"err_no_files", "No se encontraron archivos coincidentes en la carpeta de entrada."},
    {"err_no_key", "Introduzca una clave API o defina la variable ANTHROPIC_API_KEY y reinicie."},
    {"browse_input_title", "Seleccionar carpeta de entrada"},
    {"browse_output_title", "Seleccionar carpeta de salida"},
    {"ui_lang", "Idioma de la interfaz"},
    {"resume", "Reanudar (omitir convertidos)"},
    {"context", "Inyección de contexto"},
    {"ecosystem", "Archivos del ecosistema"},
    {"log_resume_enabled", "Modo reanudar: se omitirán los archivos ya convertidos."},
    {"log_context_enabled",
     "Modo contexto: los archivos prioritarios (configuración/constantes) se convierten primero."},
    {"log_ecosystem_enabled", "Modo ecosistema: se convertirán los archivos de proyecto."},
}};

// As in Spanish, "langage" names a programming language and "langue" the interface language.
// French sets a space before a colon, and it belongs to the text: log_error with err = "timeout"
// gives "  ✗ ERREUR : timeout".
constexpr std::array<Text, KEY_COUNT> FR_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "Langage source"},
    {"target_lang", "Langage cible"},
    {"input_folder", "Dossier d'entrée"},
    {"output_folder", "Dossier de sortie"},
    {"browse", "Parcourir..."},
    {"api_key", "Clé API (ou variable ANTHROPIC_API_KEY)"},
    {"model", "Modèle"},
    {"encoding", "Encodage des sources"},
    {"extra_instructions", "Instructions supplémentaires (facultatif)"},
    {"run", "Lancer la migration"},
    {"cancel", "Annuler"},
    {"clear_log", "Effacer le journal"},
    {"folder_frame", "Sélection des dossiers"},
    {"lang_frame", "Paire de langages"},
    {"api_frame", "Paramètres de l'API"},
    {"options_frame", "Options"},
    {"log_frame", "Journal"},
    {"status_ready", "Prêt"},
    {"status_running", "En cours..."},
    {"status_done", "Terminé"},
    {"status_cancelled", "Annulé"},
    {"log_start", "Début de la migration : {src} → {tgt}"},
    {"log_scanning", "Recherche des fichiers..."},
    {"log_processing", "[{i}/{n}] Traitement : {file}"},
    {"log_success", "  ✓ OK → {out}"},
    {"log_error", "  ✗ ERREUR : {err}"},
    {"log_complete", "Migration terminée. Succès : {s}, Erreurs : {e}, Ignorés : {k}"},
    {"log_cancel_request", "Annulation demandée..."},
    {"err_no_input", "Veuillez sélectionner un dossier d'entrée."},
    {"err_no_output", "Veuillez sélectionner un dossier de sortie."},
    {"err_no_source", "Veuillez sélectionner un langage source."},
    {"err_no_target", "Veuillez sélectionner un langage cible."},
    {"err_same_lang", "Les langages source et cible doivent être différents."},
    {"err_no_files", "Aucun fichier correspondant dans le dossier d'entrée."},
    {"err_no_key", "Saisissez une clé API ou définissez la variable ANTHROPIC_API_KEY, puis redémarrez."},
    {"browse_input_title", "Sélectionner le dossier d'entrée"},
    {"browse_output_title", "Sélectionner le dossier de sortie"},
    {"ui_lang", "Langue de l'interface"},
    {"resume", "Reprise (ignorer les fichiers convertis)"},
    {"context", "Injection de contexte"},
    {"ecosystem", "Fichiers d'écosystème"},
    {"log_resume_enabled", "Mode reprise : les fichiers déjà convertis seront ignorés."},
    {"log_context_enabled",
     "Mode contexte : les fichiers prioritaires (configuration/constantes) sont convertis en premier."},
    {"log_ecosystem_enabled", "Mode écosystème : les fichiers de projet seront convertis."},
}};

// German uses "Sprache" for both the programming languages and the interface, so only the wording
// around it tells them apart. With s = 8, e = 1 and k = 3, log_complete reads "Migration
// abgeschlossen. Erfolg: 8, Fehler: 1, Übersprungen: 3".
constexpr std::array<Text, KEY_COUNT> DE_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "Quellsprache"},
    {"target_lang", "Zielsprache"},
    {"input_folder", "Eingabeordner"},
    {"output_folder", "Ausgabeordner"},
    {"browse", "Durchsuchen..."},
    {"api_key", "API-Schlüssel (oder ANTHROPIC_API_KEY setzen)"},
    {"model", "Modell"},
    {"encoding", "Quellkodierung"},
    {"extra_instructions", "Zusätzliche Anweisungen (optional)"},
    {"run", "Migration starten"},
    {"cancel", "Abbrechen"},
    {"clear_log", "Protokoll leeren"},
    {"folder_frame", "Ordnerauswahl"},
    {"lang_frame", "Sprachpaar"},
    {"api_frame", "API-Einstellungen"},
    {"options_frame", "Optionen"},
    {"log_frame", "Protokoll"},
    {"status_ready", "Bereit"},
    {"status_running", "Läuft..."},
    {"status_done", "Fertig"},
    {"status_cancelled", "Abgebrochen"},
    {"log_start", "Migration wird gestartet: {src} → {tgt}"},
    {"log_scanning", "Dateien werden gesucht..."},
    {"log_processing", "[{i}/{n}] Verarbeitung: {file}"},
    {"log_success", "  ✓ OK → {out}"},
    {"log_error", "  ✗ FEHLER: {err}"},
    {"log_complete", "Migration abgeschlossen. Erfolg: {s}, Fehler: {e}, Übersprungen: {k}"},
    {"log_cancel_request", "Abbruch angefordert..."},
    {"err_no_input", "Bitte wählen Sie einen Eingabeordner aus."},
    {"err_no_output", "Bitte wählen Sie einen Ausgabeordner aus."},
    {"err_no_source", "Bitte wählen Sie eine Quellsprache aus."},
    {"err_no_target", "Bitte wählen Sie eine Zielsprache aus."},
    {"err_same_lang", "Quell- und Zielsprache müssen sich unterscheiden."},
    {"err_no_files", "Im Eingabeordner wurden keine passenden Dateien gefunden."},
    {"err_no_key", "Geben Sie einen API-Schlüssel ein oder setzen Sie ANTHROPIC_API_KEY und starten Sie neu."},
    {"browse_input_title", "Eingabeordner auswählen"},
    {"browse_output_title", "Ausgabeordner auswählen"},
    {"ui_lang", "Sprache der Oberfläche"},
    {"resume", "Fortsetzen (Konvertiertes überspringen)"},
    {"context", "Kontext einbinden"},
    {"ecosystem", "Ökosystem-Dateien"},
    {"log_resume_enabled", "Fortsetzungsmodus: Bereits konvertierte Dateien werden übersprungen."},
    {"log_context_enabled", "Kontextmodus: Vorrangige Dateien (Konfiguration/Konstanten) werden zuerst konvertiert."},
    {"log_ecosystem_enabled", "Ökosystem-Modus: Projektdateien werden konvertiert."},
}};

// "Linguagem" is used for programming languages and "idioma" for the interface. A further language
// would need a table like this one, an entry in TRANSLATIONS and one in LANGUAGES, with the sizes
// of both arrays raised.
constexpr std::array<Text, KEY_COUNT> PT_TEXTS = {{
    {"title", "Quorvane"},
    {"source_lang", "Linguagem de origem"},
    {"target_lang", "Linguagem de destino"},
    {"input_folder", "Pasta de entrada"},
    {"output_folder", "Pasta de saída"},
    {"browse", "Procurar..."},
    {"api_key", "Chave API (ou variável ANTHROPIC_API_KEY)"},
    {"model", "Modelo"},
    {"encoding", "Codificação de origem"},
    {"extra_instructions", "Instruções adicionais (opcional)"},
    {"run", "Iniciar migração"},
    {"cancel", "Cancelar"},
    {"clear_log", "Limpar log"},
    {"folder_frame", "Seleção de pastas"},
    {"lang_frame", "Par de linguagens"},
    {"api_frame", "Configurações da API"},
    {"options_frame", "Opções"},
    {"log_frame", "Log"},
    {"status_ready", "Pronto"},
    {"status_running", "Executando..."},
    {"status_done", "Concluído"},
    {"status_cancelled", "Cancelado"},
    {"log_start", "Iniciando migração: {src} → {tgt}"},
    {"log_scanning", "Procurando arquivos..."},
    {"log_processing", "[{i}/{n}] Processando: {file}"},
    {"log_success", "  ✓ OK → {out}"},
    {"log_error", "  ✗ ERRO: {err}"},
    {"log_complete", "Migração concluída. Sucesso: {s}, Erros: {e}, Ignorados: {k}"},
    {"log_cancel_request", "Cancelamento solicitado..."},
    {"err_no_input", "Selecione uma pasta de entrada."},
    {"err_no_output", "Selecione uma pasta de saída."},
    {"err_no_source", "Selecione uma linguagem de origem."},
    {"err_no_target", "Selecione uma linguagem de destino."},
    {"err_same_lang", "As linguagens de origem e destino devem ser diferentes."},
    {"err_no_files", "Nenhum arquivo correspondente encontrado na pasta de entrada."},
    {"err_no_key", "Informe uma chave API ou defina a variável ANTHROPIC_API_KEY e reinicie."},
    {"browse_input_title", "Selecionar pasta de entrada"},
    {"browse_output_title", "Selecionar pasta de saída"},
    {"ui_lang", "Idioma da interface"},
    {"resume", "Retomar (ignorar convertidos)"},
    {"context", "Injeção de contexto"},
    {"ecosystem", "Arquivos do ecossistema"},
    {"log_resume_enabled", "Modo retomar: arquivos já convertidos serão ignorados."},
    {"log_context_enabled", "Modo contexto: arquivos prioritários (configuração/constantes) são convertidos primeiro."},
    {"log_ecosystem_enabled", "Modo ecossistema: arquivos de projeto serão convertidos."},
}};

// Scans the table from the start and compares whole keys, case included; with 45 entries a linear
// search is enough and needs no sorted order. The pointer refers into the table itself, so it
// stays valid as long as the table does, which for the constant tables here is the whole program
// run. A null result lets the caller choose the fallback.
const Text* find_text(std::span<const Text> texts, std::string_view key) {
    const auto it = std::find_if(texts.begin(), texts.end(), [key](const Text& text) { return text.key == key; });
    // `&*it` turns the iterator into a plain pointer; it must not be evaluated for end(), hence
    // the test first.
    return it == texts.end() ? nullptr : &*it;
}

// Matches the code exactly, so "de" finds the German table but "DE" or "de-AT" does not and gets
// English. The returned span only refers to constant data and does not depend on `code` after the
// call.
std::span<const Text> table_for(std::string_view code) {
    for (const TranslationTable& table : TRANSLATIONS) {
        if (table.code == code) {
            return table.texts;
        }
    }
    // Relies on English being the first entry of TRANSLATIONS; reordering that array would
    // silently change the fallback language.
    return TRANSLATIONS[0].texts;
}

// Copies the text from left to right and replaces each {name} that has an argument. With i = 3, n
// = 12 and file = "a.c", "[{i}/{n}] Processing: {file}" becomes "[3/12] Processing: a.c".
// Arguments the text does not mention are ignored, and a name used twice in the text is filled
// both times. Searching single bytes works for the translated texts too, since in UTF-8 the byte
// of a brace never occurs inside a multi-byte character.
std::string fill_placeholders(std::string_view text, std::initializer_list<I18nArg> args) {
    std::string out;
    // Leaves some room for the inserted values to save reallocations; longer values still fit, as
    // the string grows when needed.
    out.reserve(text.size() + 32);
    // Everything in `text` before `i` has already been written to `out`; each pass and the final
    // append depend on this.
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('{', i);
        if (open == std::string_view::npos) {
            break;
        }
        // Takes the first closing brace after the opening one, so braces do not nest: "{a{b}"
        // yields the name "a{b". If there is none, the loop ends and the text from `i` on, lone
        // brace included, is copied as it stands.
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        // The length leaves out both braces: for "{src}" with open = 0 and close = 4 it is 3. For
        // "{}" it is 0, giving an empty name.
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // If two arguments share a name, the first one is used.
        const auto arg = std::find_if(args.begin(), args.end(), [name](const I18nArg& a) { return a.name == name; });
        out.append(text, i, open - i);
        if (arg != args.end()) {
            out += arg->value;
        } else {
            // Keeps an unknown placeholder with its braces, so a forgotten argument is visible in
            // the output instead of vanishing.
            out.append(text, open, close - open + 1);
        }
        // Continues behind the closing brace in `text`, not in `out`. That is why a file called
        // "{n}" is shown under that name even when an argument n exists.
        i = close + 1;
    }
    // Adds what follows the last placeholder, or the whole text if there was none. `i` is at most
    // text.size(), where this appends nothing.
    out.append(text, i);
    return out;
}

} // namespace

// The helpers above use this array before its definition through the extern declaration in the
// header, which also gives it external linkage despite constexpr. Being constexpr, it is ready
// before any dynamic initialisation runs, so even a global object's constructor may look up texts.
// Each table converts to a span over its entries without copying them.
constexpr std::array<TranslationTable, 8> TRANSLATIONS = {{
    {"en", EN_TEXTS},
    {"ja", JA_TEXTS},
    {"zh", ZH_TEXTS},
    {"ko", KO_TEXTS},
    {"es", ES_TEXTS},
    {"fr", FR_TEXTS},
    {"de", DE_TEXTS},
    {"pt", PT_TEXTS},
}};

// Copies the code, so the caller's buffer may go away afterwards. Only later calls of t() see the
// change; strings already handed out keep their language and must be fetched again by whoever
// shows them.
void I18n::set_lang(std::string_view code) {
    std::lock_guard lock(mutex_);
    lang_.assign(code);
}

// Returns a copy, made while the lock is still held, because a reference could be read during a
// concurrent set_lang(). The code comes back as it was set, even if it has no table and texts are
// therefore English.
std::string I18n::lang() const {
    std::lock_guard lock(mutex_);
    return lang_;
}

// Works in three steps: choose the table under the lock, find the text, then fill it. The result
// owns its characters, so neither `key` nor the arguments need to outlive the call.
std::string I18n::t(std::string_view key, std::initializer_list<I18nArg> args) const {
    std::span<const Text> table;
    {
        // The lock covers just the reading of lang_. The span points to constant tables, so
        // searching and filling run without blocking set_lang(). If the language changes
        // meanwhile, this call finishes in the one it started with.
        std::lock_guard lock(mutex_);
        table = table_for(lang_);
    }
    const Text* found = find_text(table, key);
    if (found == nullptr) {
        // Second chance for a key the current table lacks. When that table is already English,
        // this repeats the same search and misses again.
        found = find_text(TRANSLATIONS[0].texts, key);
    }
    // Falling back to the key means a misspelt one such as "staus_done" appears on screen
    // literally, which makes it easy to find.
    const std::string_view text = found ? found->text : key;
    // Without arguments the braces stay in the result, so a caller can fetch a raw pattern like
    // "{src} → {tgt}".
    return args.size() == 0 ? std::string(text) : fill_placeholders(text, args);
}

} // namespace quorvane
