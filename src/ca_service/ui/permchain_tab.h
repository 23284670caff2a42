#pragma once

// The Permission chain tab, present only while the chain is enabled: a state banner in the
// dashboard's style (role, state, whether SSH signing is allowed or why it is refused, the
// pending command's age, the restart lock), the permission table as a tree (groups with their
// members and servers, phones, devices, trust attestations, revocations, the root key) with a
// filter box, and the newest chain records.
//
// Threads: every member runs on the window's thread. poll() reads the chain on a worker thread
// of its own (never the intake lock, perm_status.h) and shows the result when it comes back, so
// a slow store never blocks the window; a poll while one runs is skipped. The tree and the
// records are rebuilt only when the chain's head moved.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

#include "ca_service/base/json_text.h"

class QLabel;
class QLineEdit;
class QTableWidget;
class QThread;
class QTreeWidget;

namespace ca_service {
class PermWiring;
}

namespace ca_service::ui {

class CAApp;

class PermChainTab : public QWidget {
 public:
  // Records the tab lists.
  static constexpr int RECORDS_SHOWN = 100;

  PermChainTab(CAApp& app, std::shared_ptr<PermWiring> perm);
  // Waits for a read still running.
  ~PermChainTab() override;

  // Starts a read of the chain unless one is running.
  void poll();
  // Shows a read's result (the status, and the table and records when the head moved). Window
  // thread; public for tests.
  void show(const Json& status, const Json& table, const Json& records);

  // The latest status shown (null before the first read).
  const Json& status() const { return status_; }
  // Called with each status shown (the dashboard's System Status follows it).
  void on_status(std::function<void(const Json&)> listener) { listener_ = std::move(listener); }
  // Whether a read is running (tests wait on this).
  bool reading() const;

  QLabel* badge() const { return badge_; }
  QLabel* headline() const { return headline_; }
  QLabel* details() const { return details_; }
  QTreeWidget* tree() const { return tree_; }
  QLineEdit* filter() const { return filter_; }
  QTableWidget* records() const { return records_; }

 private:
  void apply_filter();
  void show_table(const Json& table);
  void show_records(const Json& records);

  CAApp& app_;
  const std::shared_ptr<PermWiring> perm_;
  Json status_;
  std::string shown_head_;  // head_seq and head_hash of the table and records shown
  std::function<void(const Json&)> listener_;
  QPointer<QThread> reader_;
  QLabel* badge_ = nullptr;
  QLabel* headline_ = nullptr;
  QLabel* details_ = nullptr;
  QLabel* table_count_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QTableWidget* records_ = nullptr;
};

// The pending command's age for a person: "45 s", "3 min 7 s", "2 h 5 min", "3 d 4 h"; empty
// for a time that does not read.
std::string pending_age(const std::string& since, std::chrono::system_clock::time_point now);

}  // namespace ca_service::ui
