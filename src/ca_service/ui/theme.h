#pragma once

// The window's dark theme: palette, style sheet and the colours the tabs use for states.

#include <initializer_list>

#include <QColor>
#include <QString>

class QApplication;
class QLabel;
class QPlainTextEdit;
class QSplitter;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace ca_service::ui::theme {

inline const QColor PRIMARY{"#3d5a80"};
inline const QColor SUCCESS{"#28a745"};
inline const QColor WARNING{"#ffc107"};
inline const QColor DANGER{"#dc3545"};
inline const QColor MUTED{"#6c757d"};
inline const QColor ROW_EVEN{"#2b2b2b"};
inline const QColor ROW_ODD{"#333333"};
inline const QColor SELECTED{"#3d5a80"};

inline constexpr int ROW_HEIGHT = 26;

// Installs the Fusion style, the dark palette and the style sheet on the application.
void apply(QApplication& app);

// The background of row `index` (0-based): even rows #2b2b2b, odd rows #333333.
QColor row_background(int index);

// Row height, selection behaviour and grooved headings shared by every table.
void style_table(QTableWidget& table);

// Column widths of a table: a positive width is fixed (the operator may still drag it), 0 makes
// that column take the room left over.
void set_column_widths(QTableWidget& table, std::initializer_list<int> widths);

// The width a column needs to show `sample` in the table's font, with the cell padding.
int column_width_for(const QTableWidget& table, const QString& sample);

// "color: {c};" for a label's state colour, optionally bold.
QString label_color(const QColor& color, bool bold = false);

// A read-only, fixed-width text box style (detail boxes, fingerprints).
void use_fixed_font(QWidget& widget, int point_size = 0);

// A tab's header row on `layout`: the section title on the left and a count label on the right,
// owned by `owner`. Answers the count label, for the tab to update.
QLabel* add_section_header(QVBoxLayout& layout, QWidget& owner, const QString& title,
                           const QString& count_text);

// Fills `splitter` with `table` above a read-only detail box titled `detail_title` (3:2), adds
// it to `layout` with all the spare height, and answers the detail text field.
QPlainTextEdit* add_table_with_detail(QVBoxLayout& layout, QSplitter& splitter, QTableWidget& table,
                                      const QString& detail_title);

}  // namespace ca_service::ui::theme
