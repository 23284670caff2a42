#pragma once

// The smart-card stack of the operating system through PC/SC (pcsc-lite on Linux).

#include <memory>

#include "ca_service/core/custody/piv/card_connection.h"

namespace ca_service::core::piv {

// Each call establishes its own PC/SC context, so the stack may be used from any thread; a
// connection keeps its context until it is closed.
class PcscStack final : public SmartCardStack {
 public:
  std::vector<std::string> list_readers() override;
  std::unique_ptr<CardConnection> connect(const std::string& reader, ShareMode mode) override;
};

// The process-wide PC/SC stack.
std::shared_ptr<SmartCardStack> pcsc_stack();

}  // namespace ca_service::core::piv
