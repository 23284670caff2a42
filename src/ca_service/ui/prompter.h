#pragma once

// Every dialog the window asks or tells through. The window uses QtPrompter; tests put a
// recorder in its place, so that they can drive the window as an operator would without
// modal loops.

#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace ca_service::ui {

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void info(QWidget* parent, const std::string& title, const std::string& text) = 0;
  virtual void warning(QWidget* parent, const std::string& title, const std::string& text) = 0;
  virtual void error(QWidget* parent, const std::string& title, const std::string& text) = 0;
  // Asks with the given buttons; answers the chosen label, or empty when the question was closed.
  virtual std::string choose(QWidget* parent, const std::string& title, const std::string& text,
                             const std::vector<std::string>& buttons) = 0;
  // Yes/No; true for Yes.
  virtual bool confirm(QWidget* parent, const std::string& title, const std::string& text) = 0;
  // A line of text; nullopt when cancelled.
  virtual std::optional<std::string> ask_text(QWidget* parent, const std::string& title,
                                              const std::string& prompt) = 0;
  // File choosers; nullopt when cancelled. `filters` in Qt's "Name (*.a *.b)" form.
  virtual std::optional<std::string> open_file(QWidget* parent, const std::string& title,
                                               const std::vector<std::string>& filters) = 0;
  virtual std::optional<std::string> save_file(QWidget* parent, const std::string& title,
                                               const std::string& default_suffix) = 0;
};

// The real dialogs (QMessageBox, QInputDialog, QFileDialog).
class QtPrompter final : public Prompter {
 public:
  void info(QWidget* parent, const std::string& title, const std::string& text) override;
  void warning(QWidget* parent, const std::string& title, const std::string& text) override;
  void error(QWidget* parent, const std::string& title, const std::string& text) override;
  std::string choose(QWidget* parent, const std::string& title, const std::string& text,
                     const std::vector<std::string>& buttons) override;
  bool confirm(QWidget* parent, const std::string& title, const std::string& text) override;
  std::optional<std::string> ask_text(QWidget* parent, const std::string& title,
                                      const std::string& prompt) override;
  std::optional<std::string> open_file(QWidget* parent, const std::string& title,
                                       const std::vector<std::string>& filters) override;
  std::optional<std::string> save_file(QWidget* parent, const std::string& title,
                                       const std::string& default_suffix) override;
};

}  // namespace ca_service::ui
