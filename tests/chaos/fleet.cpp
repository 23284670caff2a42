#include "chaos/fleet.h"

#include <algorithm>

#include "ca_service/base/bytes.h"
#include "e2e/ca_pair.h"

namespace ca_service::testing::chaos {

namespace {
// The relay waits this long for a CA's answer to the root tool; a replacement's prepare waits
// for the new CA's snapshot fetch.
constexpr std::chrono::seconds ADMIN_REPLY_WAIT{60};
}  // namespace

Fleet::Fleet(std::string ca_binary, std::string permroot_binary)
    : ca_binary_(std::move(ca_binary)), permroot_(std::move(permroot_binary)) {
  devgateway::RelayOptions options;
  options.token = "e2e-token";
  options.reply_timeout = ADMIN_REPLY_WAIT;
  relay_ = std::make_unique<devgateway::DevRelay>(options);
  write_private_pem(root_pem(), chain::testing::pair_keys().root.pkey.get());
}

std::unique_ptr<CaProcess> Fleet::start_ca(const std::string& ca_id,
                                           const chain::testing::Key& key) {
  return start_chain_ca(ca_binary_, relay_->url(), approvals_, gateway_, ca_id, key);
}

bool Fleet::connected(const std::string& ca_id) const {
  const std::vector<std::string> ids = relay_->connected();
  return std::find(ids.begin(), ids.end(), ca_id) != ids.end();
}

Json Fleet::sign_request(const std::string& request_id) {
  if (!user_) user_ = make_user_key(dir_.path());
  return gateway_.signed_copy(
      approvals_.sign_request(request_id, hex_encode(user_->public_blob), CaPair::login_name()));
}

}  // namespace ca_service::testing::chaos
