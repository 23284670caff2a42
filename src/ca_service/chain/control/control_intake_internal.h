#pragma once

// Pieces shared by the control intake's translation units; not part of its interface.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "ca_service/chain/control/control_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {

// What root authentication establishes: the object is a `ctl1` of the expected kind, signed by
// the root of this CA's table, for this CA's deployment. `state` and `profile` are read under
// the intake lock and stay valid for the rest of the operation, which holds it.
struct ControlIntake::Authenticated {
  StoreState state;
  DecodedObject profile;
  DecodedObject ctl1;
  Bytes sig;

  const std::string& get(std::string_view name) const { return ctl1.get(name); }
};

namespace control_detail {

std::shared_ptr<spdlog::logger> logger();

// True for the errors that mean "this input cannot be used" (format, not-found, wrong value)
// rather than "this CA failed". Shared by every control operation, genesis included.
bool is_refusal(const std::exception_ptr& error);
std::string message_of(const std::exception_ptr& error);

// The decimal text of `decimal` + 1, or absent when `decimal` is not a canonical decimal.
std::optional<std::string> successor(std::string_view decimal);

// The ctl1's `nonce` for the kinds that carry one, else empty.
std::string nonce_of(const DecodedObject& ctl1);

}  // namespace control_detail
}  // namespace ca_service::chain
