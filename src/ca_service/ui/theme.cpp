/*
 * Gives the application its dark look and arranges widgets for its tabs. Colours take two routes,
 * a palette for the Fusion style and a style sheet laid over it, so a colour change often has to
 * be made in both. The helpers work on widgets the caller has already created, and what they add
 * is owned by a Qt parent. Nothing is kept here between calls.
 */
#include "ca_service/ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStyleFactory>
#include <QTableWidget>
#include <QVBoxLayout>

namespace ca_service::ui::theme {
namespace {

// Selectors with # match a widget's objectName, so the name here and the one set in code must
// change together: sectionTitle comes from add_section_header, note from YubiKeyPanel. Qt ignores
// a name that matches nothing. The hex values repeat theme.h by hand, so changing SELECTED leaves
// #3d5a80 in place here.
const char* const STYLE_SHEET = R"(
QWidget { color: #e0e0e0; }
QMainWindow, QDialog { background: #1e1e1e; }
QTabWidget::pane { border: 1px solid #3a3a3a; top: -1px; background: #232323; }
QTabBar::tab { background: #2b2b2b; color: #b8b8b8; padding: 7px 10px; border: 1px solid #3a3a3a;
               border-bottom: none; margin-right: 2px; }
QTabBar::tab:selected { background: #3d5a80; color: #ffffff; }
QTabBar::tab:hover:!selected { background: #353535; }
QGroupBox { border: 1px solid #3a3a3a; border-radius: 4px; margin-top: 14px; padding: 8px 6px 6px 6px;
            font-weight: bold; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; color: #9ec1e6; }
QPushButton { background: #3a3f47; border: 1px solid #4a515c; border-radius: 3px; padding: 4px 12px;
              min-height: 18px; }
QPushButton:hover { background: #46505c; }
QPushButton:pressed { background: #3d5a80; }
QPushButton:disabled { color: #6c757d; background: #2e3136; border-color: #3a3a3a; }
QLineEdit, QComboBox, QPlainTextEdit, QTextEdit {
  background: #2b2b2b; border: 1px solid #4a4a4a; border-radius: 3px; padding: 3px;
  selection-background-color: #3d5a80; }
QLineEdit, QComboBox { min-height: 20px; }
QLineEdit:read-only { background: #262626; color: #c8c8c8; }
QTableWidget { background: #2b2b2b; alternate-background-color: #333333; gridline-color: #3a3a3a;
               border: 1px solid #3a3a3a; selection-background-color: #3d5a80; selection-color: #ffffff; }
QTableWidget::item:selected { background: #3d5a80; color: #ffffff; }
QHeaderView::section { background: #353535; color: #e0e0e0; padding: 4px; border: 1px groove #555555;
                       font-weight: bold; }
QStatusBar { background: #252525; border-top: 1px solid #3a3a3a; }
QStatusBar QLabel { padding: 0 6px; }
QScrollArea { border: none; }
QFrame#card { background: #2b2b2b; border: 1px solid #3a3a3a; border-radius: 6px; }
QLabel#cardTitle { color: #9aa4b0; font-size: 9pt; }
QLabel#cardValue { font-size: 18pt; font-weight: bold; color: #ffffff; }
QFrame#header { background: #3d5a80; }
QLabel#headerTitle { color: #ffffff; font-size: 16pt; font-weight: bold; }
#headerFingerprint { color: #ffffff; }
QLabel#sectionTitle { font-size: 13pt; font-weight: bold; }
QLabel#note { color: #9aa4b0; }
QProgressBar { border: 1px solid #4a4a4a; border-radius: 3px; background: #2b2b2b; max-height: 12px; }
QProgressBar::chunk { background: #3d5a80; }
)";

}  // namespace

void apply(QApplication& app) {
  // The style goes in before the palette because a change of style can make Qt rework the palette.
  // The application takes ownership of the style.
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette p;
  p.setColor(QPalette::Window, QColor("#1e1e1e"));
  p.setColor(QPalette::WindowText, QColor("#e0e0e0"));
  // The same pair as in row_background, so rows striped by Qt and rows coloured by hand look
  // alike.
  p.setColor(QPalette::Base, ROW_EVEN);
  p.setColor(QPalette::AlternateBase, ROW_ODD);
  p.setColor(QPalette::Text, QColor("#e0e0e0"));
  p.setColor(QPalette::Button, QColor("#3a3f47"));
  p.setColor(QPalette::ButtonText, QColor("#e0e0e0"));
  p.setColor(QPalette::Highlight, SELECTED);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor("#2b2b2b"));
  p.setColor(QPalette::ToolTipText, QColor("#e0e0e0"));
  p.setColor(QPalette::PlaceholderText, QColor("#7a7a7a"));
  // setColor without a group writes to every group, so the disabled colours must come after the
  // general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, MUTED);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, MUTED);
  app.setPalette(p);
  app.setStyleSheet(STYLE_SHEET);
}

QColor row_background(int index) { return index % 2 == 0 ? ROW_EVEN : ROW_ODD; }

void style_table(QTableWidget& table) {
  table.verticalHeader()->setVisible(false);
  table.verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
  // Fixed mode holds rows at ROW_HEIGHT whatever their content; word wrap is turned off below
  // because a second line would have no room.
  table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table.setSelectionBehavior(QAbstractItemView::SelectRows);
  table.setSelectionMode(QAbstractItemView::SingleSelection);
  table.setEditTriggers(QAbstractItemView::NoEditTriggers);
  table.setShowGrid(false);
  table.horizontalHeader()->setHighlightSections(false);
  table.horizontalHeader()->setStretchLastSection(true);
  table.horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table.setWordWrap(false);
}

// For {160, 0, 90}, column 0 starts at 160 pixels, column 2 at 90, and column 1 stretches over the
// rest. The table must already have at least as many columns as there are widths. Call this after
// style_table, which turns on stretching of the last section and would override a width given for
// it.
void set_column_widths(QTableWidget& table, std::initializer_list<int> widths) {
  auto* header = table.horizontalHeader();
  header->setStretchLastSection(false);
  int column = 0;
  for (const int width : widths) {
    if (width > 0) {
      header->setSectionResizeMode(column, QHeaderView::Interactive);
      header->resizeSection(column, width);
    } else {
      header->setSectionResizeMode(column, QHeaderView::Stretch);
    }
    ++column;
  }
}

// The font is read at the time of the call, so set the table's font first. A sample 100 pixels
// wide gives 118.
int column_width_for(const QTableWidget& table, const QString& sample) {
  return table.fontMetrics().horizontalAdvance(sample) + 18;
}

// QColor::name gives #rrggbb without alpha: SUCCESS in bold becomes "color: #28a745; font-weight:
// bold;".
QString label_color(const QColor& color, bool bold) {
  return QString("color: %1;%2").arg(color.name(), bold ? " font-weight: bold;" : "");
}

void use_fixed_font(QWidget& widget, int point_size) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (point_size > 0) font.setPointSize(point_size);
  widget.setFont(font);
}

QLabel* add_section_header(QVBoxLayout& layout, QWidget& owner, const QString& title,
                           const QString& count_text) {
  auto* header = new QHBoxLayout();
  auto* title_label = new QLabel(title, &owner);
  title_label->setObjectName("sectionTitle");
  auto* count = new QLabel(count_text, &owner);
  header->addWidget(title_label);
  header->addStretch(1);
  header->addWidget(count);
  layout.addLayout(header);
  return count;
}

QPlainTextEdit* add_table_with_detail(QVBoxLayout& layout, QSplitter& splitter, QTableWidget& table,
                                      const QString& detail_title) {
  auto* detail_box = new QGroupBox(detail_title, &splitter);
  auto* detail_layout = new QVBoxLayout(detail_box);
  auto* detail = new QPlainTextEdit(detail_box);
  detail->setReadOnly(true);
  use_fixed_font(*detail);
  detail_layout->addWidget(detail);
  // Insertion order fixes the indexes used below, table 0 and detail box 1. The orientation is not
  // set here, so the caller must make the splitter vertical for the table to stand above the box.
  splitter.addWidget(&table);
  splitter.addWidget(detail_box);
  // Stretch factors share out later resizing; setSizes gives the starting split in the same ratio.
  splitter.setStretchFactor(0, 3);
  splitter.setStretchFactor(1, 2);
  splitter.setSizes({300, 200});
  layout.addWidget(&splitter, 1);
  return detail;
}

}  // namespace ca_service::ui::theme
