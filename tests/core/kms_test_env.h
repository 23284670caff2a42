#pragma once

// The environment KMS tests run in: every AWS call goes to the local fake KMS, credentials are
// the fake's, and nothing can reach instance metadata, a proxy or a real AWS endpoint.

#include <chrono>

#include "ca_service/core/custody/kms/aws_kms_signer.h"
#include "support/fake_kms.h"
#include "support/scoped_env.h"

namespace ca_service::testing {

class KmsTestEnv {
 public:
  KmsTestEnv() {
    for (const char* name :
         {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_ENDPOINT_URL",
          "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE",
          "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env.unset(name);
    }
    env.set("AWS_EC2_METADATA_DISABLED", "true");
    env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9");
    env.set("AWS_CONFIG_FILE", "/nonexistent/ca_service-test/aws-config");
    env.set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/ca_service-test/aws-credentials");
    env.set("AWS_ENDPOINT_URL_KMS", fake.endpoint());
    env.set("AWS_CA_BUNDLE", fake.ca_bundle().string());
    env.set("AWS_ACCESS_KEY_ID", FakeKms::ACCESS_KEY_ID);
    env.set("AWS_SECRET_ACCESS_KEY", FakeKms::SECRET_ACCESS_KEY);
  }

  // Short time-outs and no waiting between read attempts, so failure tests stay quick.
  static core::kms::KmsTransportOptions fast() {
    core::kms::KmsTransportOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.read_timeout = std::chrono::milliseconds(400);
    options.retry_sleep = [](std::chrono::milliseconds) {};
    return options;
  }

  FakeKms fake;
  ScopedEnv env;
};

}  // namespace ca_service::testing
