/*
 * Carries out the window's questions and messages with Qt's modal dialogs, so each call returns
 * only once the operator has answered. Text is converted to Qt strings on the way in and back to
 * std::string on the way out, and a cancelled input or file dialog becomes nullopt.
 */
#include "ca_service/ui/prompter.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "ca_service/ui/qt_text.h"

namespace ca_service::ui {

void QtPrompter::info(QWidget* parent, const std::string& title, const std::string& text) {
  QMessageBox::information(parent, q(title), q(text));
}

void QtPrompter::warning(QWidget* parent, const std::string& title, const std::string& text) {
  QMessageBox::warning(parent, q(title), q(text));
}

void QtPrompter::error(QWidget* parent, const std::string& title, const std::string& text) {
  QMessageBox::critical(parent, q(title), q(text));
}

std::string QtPrompter::choose(QWidget* parent, const std::string& title, const std::string& text,
                               const std::vector<std::string>& buttons) {
  QMessageBox box(QMessageBox::Question, q(title), q(text), QMessageBox::NoButton, parent);
  std::vector<QPushButton*> added;
  for (const auto& label : buttons) {
    // Qt treats a sole RejectRole button as the Escape button, so with one "Cancel" label closing
    // the box returns "Cancel", not an empty string.
    const auto role = label == "Cancel" ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
    added.push_back(box.addButton(q(label), role));
  }
  box.exec();
  // added runs parallel to buttons, so the index of the clicked button finds its label. The box
  // owns the buttons, so the pointers are good only while it lives.
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (box.clickedButton() == added[i]) return buttons[i];
  }
  return {};
}

bool QtPrompter::confirm(QWidget* parent, const std::string& title, const std::string& text) {
  return QMessageBox::question(parent, q(title), q(text), QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

std::optional<std::string> QtPrompter::ask_text(QWidget* parent, const std::string& title,
                                                const std::string& prompt) {
  bool ok = false;
  const QString text = QInputDialog::getText(parent, q(title), q(prompt), QLineEdit::Normal, {}, &ok);
  // ok tells a cancel from an empty line that was confirmed, which returns an empty string.
  if (!ok) return std::nullopt;
  return text.toStdString();
}

std::optional<std::string> QtPrompter::open_file(QWidget* parent, const std::string& title,
                                                 const std::vector<std::string>& filters) {
  QStringList list;
  for (const auto& f : filters) list << q(f);
  // Qt separates filters with ";;", as in "A (*.a);;B (*.b)".
  const QString path = QFileDialog::getOpenFileName(parent, q(title), {}, list.join(";;"));
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

std::optional<std::string> QtPrompter::save_file(QWidget* parent, const std::string& title,
                                                 const std::string& default_suffix) {
  QFileDialog dialog(parent, q(title));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // Accepts the suffix with or without its dot: ".pem" and "pem" both become "pem". Qt adds it
  // when the typed name has none.
  dialog.setDefaultSuffix(q(default_suffix).remove(0, default_suffix.starts_with('.') ? 1 : 0));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first().toStdString();
}

}  // namespace ca_service::ui
