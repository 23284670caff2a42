#pragma once

// The permission store's own error kinds. Callers that answer the network turn every one of
// them into an unsigned refusal or keep the CA closed; none of them is ever repaired.

#include <stdexcept>
#include <string>

namespace ca_service::chain {

// Base of the store's own errors.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store has no genesis yet, or an asked-for profile, history entry or manifest is absent.
class StoreNotInitialized : public StoreError {
 public:
  using StoreError::StoreError;
};

// A genesis is offered to a store that already holds one.
class StoreAlreadyInitialized : public StoreError {
 public:
  using StoreError::StoreError;
};

// Stored bytes disagree with their stored or implied hashes.
class StoreCorrupt : public StoreError {
 public:
  using StoreError::StoreError;
};

// A lookup by key (a seq without a record or command) found nothing. Not a StoreError: the
// store is sound, the caller asked for something that is not there.
class NotFoundError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace ca_service::chain
