/*
 * Wraps a permission link so that the outcome of a request is noted in a shared PeerContact before
 * the answer or the exception goes back to the caller. observed_link builds the wrapper, whose
 * request methods all go through one template that sorts outcomes into reached or failed. The
 * contact's mutex lets seen() copy out fields that belong together while requests run on other
 * threads.
 */
#include "ca_service/app/peer_contact.h"

#include <exception>
#include <utility>

#include "ca_service/app/perm_wiring.h"
#include "ca_service/chain/wire/perm_link.h"

namespace ca_service {

void PeerContact::reached(bool ack) {
  // The clock is read before the lock, so the mutex covers only the field writes.
  const std::string now = chain_clock_now();
  const std::lock_guard guard(mutex_);
  seen_.reached = true;
  seen_.at = now;
  seen_.error.clear();
  // The time of the last ACK outlives later failures, since failed() and heard_from() leave it
  // alone.
  if (ack) seen_.last_ack_at = now;
}

void PeerContact::failed(std::string error) {
  const std::string now = chain_clock_now();
  const std::lock_guard guard(mutex_);
  seen_.reached = false;
  seen_.at = now;
  seen_.error = std::move(error);
}

void PeerContact::heard_from() {
  const std::string now = chain_clock_now();
  const std::lock_guard guard(mutex_);
  seen_.reached = true;
  seen_.at = now;
  seen_.error.clear();
}

PeerContact::Seen PeerContact::seen() const {
  const std::lock_guard guard(mutex_);
  return seen_;
}

namespace {

class ObservedLink final : public chain::PermLink {
 public:
  ObservedLink(std::shared_ptr<chain::PermLink> link, std::shared_ptr<PeerContact> contact)
      : link_(std::move(link)), contact_(std::move(contact)) {}

  Json request_ack(const Json& payload, std::chrono::duration<double> timeout) override {
    return observe(true, [&] { return link_->request_ack(payload, timeout); });
  }
  Json request_query(const Json& payload, std::chrono::duration<double> timeout) override {
    return observe(false, [&] { return link_->request_query(payload, timeout); });
  }
  Json request_snapshot(const Json& payload, std::chrono::duration<double> timeout) override {
    return observe(false, [&] { return link_->request_snapshot(payload, timeout); });
  }

 private:
  template <class Request>
  Json observe(bool ack, const Request& request) {
    Json response;
    try {
      response = request();
    } catch (const std::exception& e) {
      contact_->failed(e.what());
      throw;
    }
    // For a response that is not an object, status equals end(), so the checks below count it as
    // reached but never as an ACK.
    const auto status = response.is_object() ? response.find("status") : response.end();
    // A "not_accepting" that carries "canonical" is the peer's own answer and counts as reached.
    const bool refused_unsigned = response.is_object() && status != response.end() &&
                                  *status == "not_accepting" && !response.contains("canonical");
    if (refused_unsigned) {
      contact_->failed("no answer from the peer: not_accepting");
    } else {
      contact_->reached(ack && status != response.end() && *status == "accepted");
    }
    return response;
  }

  const std::shared_ptr<chain::PermLink> link_;
  const std::shared_ptr<PeerContact> contact_;
};

}  // namespace

std::shared_ptr<chain::PermLink> observed_link(std::shared_ptr<chain::PermLink> link,
                                               std::shared_ptr<PeerContact> contact) {
  return std::make_shared<ObservedLink>(std::move(link), std::move(contact));
}

}  // namespace ca_service
