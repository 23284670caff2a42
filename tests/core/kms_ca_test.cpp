// The KMS CA against the local fake KMS: what each failure of a Sign means for the request and
// for readiness, the health check, poisoning, start-up and key inspection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <spdlog/sinks/ostream_sink.h>

#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/custody/kms/kms_ca.h"
#include "ca_service/core/custody/kms/kms_errors.h"
#include "kms_test_env.h"
#include "support/process.h"
#include "support/sshd_fixture.h"

namespace ca_service::core::kms {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ca_service::testing::FakeKms;
using ca_service::testing::KmsTestEnv;
using Fault = FakeKms::Fault;
using Op = FakeKms::Operation;

// Thirty-two bytes of value 7, used as the user key in the tests that never log in with the
// certificate. The OpenSSH test passes a real public key blob instead.
const Bytes kUserKey(32, 7);

// Every log line written while it lives.
class LogCapture {
 public:
  // The sink writes through a reference to stream_, so stream_ has to stay declared before sink_:
  // it is then built first and destroyed last.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) { add_log_sink(sink_); }
  // Runs before the members are destroyed. If the sink stayed registered, the next log line would
  // be written to a stream that no longer exists.
  ~LogCapture() { remove_log_sink(sink_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Derives the pin list straight from the key's DER: parse the key, take its uncompressed point,
// fingerprint it, and wrap the result in a one-entry JSON array, the shape the CA expects for its
// pins.
Json pins_for(const Bytes& spki_der) {
  const ossl::EvpPkey key = ossl::public_key_from_spki_der(spki_der);
  return Json::array({key_fingerprint(CAKeyType::P256, ossl::p256_uncompressed_point(key.get()))});
}

// Gives each test its own fake KMS with one key. Tests inject faults into the fake, drive a CA
// built by make_ca(), and then compare the CA's state with the number of requests the fake
// counted.
class KmsCaTest : public ::testing::Test {
 protected:
  KmsCaTest() : arn_(kms_.fake.create_key()) {}

  // Every call makes a new signer and a new CA over the same key, so readiness, the failure count
  // and poisoning start afresh. Pending faults and request counts live in the fake and carry over
  // between CAs, which is why tests inject after building and compare differences.
  std::shared_ptr<KmsCertAuthority> make_ca() {
    auto signer = std::make_shared<AwsKmsSigner>(arn_, "", 3, KmsTestEnv::fast());
    return std::make_shared<KmsCertAuthority>(signer, pins_for(kms_.fake.public_key_spki_der(arn_)));
  }

  // The error text of a failed sign_cert; fails the test if it signed.
  template <class Error>
  std::string sign_error(KmsCertAuthority& ca) {
    // Error is tried first. Another exception type fails the test but still returns its text, so
    // the caller's own comparison runs and shows what was thrown.
    try {
      ca.sign_cert(kUserKey, "req-1", {"alice"});
    } catch (const Error& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected error kind: " << e.what();
      return e.what();
    }
    ADD_FAILURE() << "signed although KMS failed";
    // ADD_FAILURE does not leave the function, so an empty text goes back to the caller and the
    // test carries on to its remaining checks.
    return {};
  }

  // kms_ must stay above arn_, because the constructor creates the key in the fake to obtain the
  // ARN.
  KmsTestEnv kms_;
  std::string arn_;
};

TEST_F(KmsCaTest, SignsThroughKmsAndVerifiesAgainstThePinnedKey) {
  auto ca = make_ca();
  const Bytes cert = ca->sign_cert(kUserKey, "req-1", {"alice"}, 60);
  EXPECT_FALSE(cert.empty());
  EXPECT_EQ(ca->key_type(), CAKeyType::P256);
  EXPECT_EQ(kms_.fake.requests(Op::Sign), 1);
  EXPECT_EQ(kms_.fake.rejected_requests(), 0);
  EXPECT_TRUE(ca->is_unlocked());
}

// Each way a Sign can fail, what it proves, and the first effect on readiness. Exactly one Sign
// request reaches KMS in every case: a Sign is never retried.
TEST_F(KmsCaTest, EachSignFailureIsClassifiedByWhatItProves) {
  struct Case {
    const char* name;
    Fault fault;
    bool nothing_signed;  // KmsNotReady, else KmsOutcomeUnknown
    // The complete message where nothing_signed is true, only its beginning otherwise, since the
    // connection errors end in transport detail that is not spelled out here.
    const char* text;
  };
  auto service = [](int status, const char* code, const char* message) {
    Fault f;
    f.status = status;
    f.code = code;
    f.message = message;
    return f;
  };
  Fault drop;
  drop.kind = Fault::Kind::Drop;
  Fault stall;
  stall.kind = Fault::Kind::Stall;
  // The stall has to outlast the client's read timeout. With a shorter one the answer would arrive
  // in time and the Sign would succeed.
  stall.stall = std::chrono::milliseconds(3000);
  // A 400 answer proves that KMS turned the request down. A 500 or 503, a closed connection or a
  // read timeout leaves open whether it signed. The disabled-key row also covers clean-up of the
  // answer: the code "com.amazonaws.kms#DisabledException" loses everything up to the '#', and "
  // key is disabled " loses its outer spaces.
  const Case cases[] = {
      {"access denied", service(400, "AccessDeniedException", "User is not authorized"), true,
       "CA cannot sign — AWS KMS refused the signing request (AccessDeniedException: User is not authorized)"},
      {"key disabled", service(400, "com.amazonaws.kms#DisabledException", " key is disabled "), true,
       "CA cannot sign — AWS KMS refused the signing request (DisabledException: key is disabled)"},
      {"throttled", service(400, "ThrottlingException", "Rate exceeded"), true,
       "CA cannot sign — AWS KMS refused the signing request (ThrottlingException: Rate exceeded)"},
      {"unavailable", service(503, "ServiceUnavailableException", "try later"), false,
       "KMS answered with a server error (ServiceUnavailableException: try later); the Sign may have "
       "run, no certificate issued"},
      {"internal", service(500, "KMSInternalException", "oops"), false,
       "KMS answered with a server error (KMSInternalException: oops); the Sign may have run, no "
       "certificate issued"},
      {"dropped", drop, false, "Sign may or may not have completed (ConnectionClosedError: "},
      {"read stall", stall, false, "Sign may or may not have completed (ReadTimeoutError: Read timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new CA per case keeps the cases independent. With a shared one, "internal" would be the
    // second unknown outcome after "unavailable" and would trip the CA, so the readiness check
    // below would fail.
    auto ca = make_ca();
    const int before = kms_.fake.requests(Op::Sign);
    kms_.fake.inject(Op::Sign, c.fault);
    if (c.nothing_signed) {
      EXPECT_EQ(sign_error<KmsNotReady>(*ca), c.text);
      EXPECT_FALSE(ca->is_unlocked()) << "a refused Sign trips the CA at once";
    } else {
      const std::string text = sign_error<KmsOutcomeUnknown>(*ca);
      EXPECT_THAT(text, StartsWith(c.text));
      // This wording is reserved for a proven refusal. After an unknown outcome KMS may well have
      // signed, so the message must not claim otherwise.
      EXPECT_THAT(text, ::testing::Not(HasSubstr("CA cannot sign")));
      EXPECT_TRUE(ca->is_unlocked()) << "one unknown outcome keeps the CA ready";
    }
    // Compared with the count taken before the fault, as the fake's counter keeps running across
    // the cases.
    EXPECT_EQ(kms_.fake.requests(Op::Sign) - before, 1);
  }
  EXPECT_EQ(kms_.fake.rejected_requests(), 0);
}

TEST_F(KmsCaTest, RequestsThatNeverReachKmsAreNotReady) {
  // Built while the endpoint still points at the fake. The changed variable affects this existing
  // CA, so the endpoint is looked up after construction and not fixed by it.
  auto ca = make_ca();
  // Nothing listens on the discard port of loopback.
  kms_.env.set("AWS_ENDPOINT_URL_KMS", "https://127.0.0.1:9");
  EXPECT_THAT(sign_error<KmsNotReady>(*ca),
              StartsWith("CA cannot sign — AWS KMS refused the signing request (EndpointConnectionError: "));

  // A server whose certificate we do not trust: the handshake fails before the request is sent.
  kms_.env.set("AWS_ENDPOINT_URL_KMS", kms_.fake.endpoint());
  auto other = make_ca();
  kms_.env.set("AWS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_THAT(sign_error<KmsNotReady>(*other),
              StartsWith("CA cannot sign — AWS KMS refused the signing request (SSLError: "));
  // Backs up the error kind: in neither case did a Sign arrive, so reporting that nothing was
  // signed is correct.
  EXPECT_EQ(kms_.fake.requests(Op::Sign), 0);
}

TEST_F(KmsCaTest, RefusedSignTripsAtOnceAndAHealthCheckRestores) {
  LogCapture log;
  auto ca = make_ca();
  // A Fault with nothing set acts as an AccessDeniedException that names kms:Sign, as the expected
  // texts below show. It applies to one request only.
  kms_.fake.inject(Op::Sign, Fault{});
  sign_error<KmsNotReady>(*ca);
  ASSERT_FALSE(ca->is_unlocked());
  // The stored reason is the bare clause without the "CA cannot sign" lead-in. The next sign_cert
  // puts that same clause in parentheses inside its own message.
  EXPECT_EQ(ca->health_error(), "refused the signing request (AccessDeniedException: User is not authorized to perform: kms:Sign)");
  // While not ready, KMS is not asked at all.
  EXPECT_EQ(sign_error<KmsNotReady>(*ca),
            "CA cannot sign — AWS KMS is not usable right now (refused the signing request "
            "(AccessDeniedException: User is not authorized to perform: kms:Sign))");
  // Still one after two sign_cert calls: the second was turned away by the CA itself, from its
  // stored state.
  EXPECT_EQ(kms_.fake.requests(Op::Sign), 1);

  // The injected fault is used up, so this check succeeds. One good check is enough to undo a
  // refusal, and it also clears the stored reason.
  ca->check_health();
  EXPECT_TRUE(ca->is_unlocked());
  EXPECT_EQ(ca->health_error(), "");
  EXPECT_THAT(log.text(), HasSubstr("[INFO] ca_service.core.kms.kms_ca: AWS KMS reachable again"));
  // Has no expectation of its own: a throw here would fail the test, so this shows that the
  // restored CA really signs again.
  ca->sign_cert(kUserKey, "req-2", {"alice"});
}

TEST_F(KmsCaTest, TwoUnknownOutcomesInARowTripTheCa) {
  LogCapture log;
  auto ca = make_ca();
  Fault unavailable;
  unavailable.status = 503;
  unavailable.code = "ServiceUnavailableException";
  unavailable.message = "down";

  // The run of failures goes 1, back to 0 on the success, then 1, then 2. Three unknown outcomes
  // happen in all, but the CA trips only at the last, because only consecutive ones count.
  kms_.fake.inject(Op::Sign, unavailable);
  sign_error<KmsOutcomeUnknown>(*ca);
  ca->sign_cert(kUserKey, "req-2", {"alice"});  // a success resets the count
  kms_.fake.inject(Op::Sign, unavailable);
  sign_error<KmsOutcomeUnknown>(*ca);
  EXPECT_TRUE(ca->is_unlocked());

  kms_.fake.inject(Op::Sign, unavailable);
  const std::string second = sign_error<KmsOutcomeUnknown>(*ca);
  EXPECT_FALSE(ca->is_unlocked());
  // The reason kept for health reporting is the text of the failure that tripped the CA, word for
  // word, and the log line repeats it after the count.
  EXPECT_EQ(ca->health_error(), second);
  EXPECT_THAT(log.text(), HasSubstr("[ERROR] ca_service.core.kms.kms_ca: AWS KMS check failed 2 times: " + second));
}

TEST_F(KmsCaTest, HealthChecksCountFailuresAndRetryReads) {
  auto ca = make_ca();
  // Taken after the CA is built, so key reads made during construction do not enter the
  // differences below.
  const int reads = kms_.fake.requests(Op::GetPublicKey);
  Fault unavailable;
  unavailable.status = 503;
  unavailable.code = "ServiceUnavailableException";
  // Reads use three attempts: two server errors are absorbed.
  kms_.fake.inject(Op::GetPublicKey, unavailable, 2);
  ca->check_health();
  EXPECT_TRUE(ca->is_unlocked());
  EXPECT_EQ(ca->health_error(), "");
  // Two injected errors plus one good answer make three requests, yet the check as a whole
  // succeeded and counts as no failure.
  EXPECT_EQ(kms_.fake.requests(Op::GetPublicKey) - reads, 3);

  // A refusal is not retried; one failed check keeps the CA ready, the second trips it.
  Fault denied;
  // Only the message is set. The code keeps its default, AccessDeniedException, which appears in
  // the health error below.
  denied.message = "no kms:GetPublicKey";
  kms_.fake.inject(Op::GetPublicKey, denied, 2);
  ca->check_health();
  EXPECT_TRUE(ca->is_unlocked());
  EXPECT_EQ(ca->health_error(), "AccessDeniedException: no kms:GetPublicKey");
  // The failure count runs over whole checks and not over requests: this is the second failed
  // check in a row, so the CA trips here.
  ca->check_health();
  EXPECT_FALSE(ca->is_unlocked());
  // Three requests from the first check and one from each refused check give five. A retried
  // refusal would push the number higher.
  EXPECT_EQ(kms_.fake.requests(Op::GetPublicKey) - reads, 5);

  // Both injected refusals are spent. A single good check restores readiness, although it took two
  // bad ones to lose it.
  ca->check_health();
  EXPECT_TRUE(ca->is_unlocked());
}

// A changed key behind the ARN, or a signature by another key, disables the CA until restart:
// later good answers do not bring it back.
TEST_F(KmsCaTest, AChangedKeyPoisonsForGood) {
  struct Case {
    const char* name;
    Fault::Kind kind;
    Op op;
    // Holds the start of the reason only. The "other key id" text stops inside the quotes, just
    // before the id that KMS returned.
    std::string reason;
  };
  const Case cases[] = {
      {"changed public key", Fault::Kind::ChangedPublicKey, Op::GetPublicKey,
       "the public key behind this ARN changed"},
      {"other key id", Fault::Kind::OtherKeyId, Op::GetPublicKey,
       "the KMS key behind this ARN is no longer the one this CA started with (KMS returned a "
       "different key ('"},
      {"other key spec", Fault::Kind::OtherKeySpec, Op::GetPublicKey,
       "the KMS key behind this ARN is no longer the one this CA started with (the KMS key must be "
       "created as ECC_NIST_P256 with usage SIGN_VERIFY (this one is RSA_2048 / SIGN_VERIFY))"},
      {"foreign signature", Fault::Kind::ForeignSignature, Op::Sign,
       "a signature from KMS did not verify against the pinned key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto ca = make_ca();
    Fault fault;
    fault.kind = c.kind;
    // One faulty answer only, so everything KMS says afterwards is good. That is what makes the
    // later checks prove the state is permanent.
    kms_.fake.inject(c.op, fault);
    // The operation decides the trigger. Key changes come to light when a health check reads the
    // key, while a foreign signature shows up only when sign_cert verifies what KMS returned, and
    // that raises RemoteSignatureError to the caller.
    if (c.op == Op::Sign) {
      EXPECT_THROW(ca->sign_cert(kUserKey, "req-1", {"alice"}), RemoteSignatureError);
    } else {
      ca->check_health();
    }
    EXPECT_TRUE(ca->is_poisoned());
    EXPECT_FALSE(ca->is_unlocked());
    EXPECT_THAT(ca->health_error(), StartsWith(c.reason));
    EXPECT_THAT(log.text(), HasSubstr("[ERROR] ca_service.core.kms.kms_ca: AWS KMS CA disabled until restart: " + c.reason));

    ca->check_health();  // KMS answers normally again
    EXPECT_FALSE(ca->is_unlocked());
    // The refusal still carries the original reason, so the good check in between neither restored
    // the CA nor overwrote the explanation.
    EXPECT_THAT(sign_error<KmsNotReady>(*ca),
                StartsWith("CA cannot sign — AWS KMS is not usable right now (" + c.reason));
  }
}

TEST_F(KmsCaTest, HealthThreadRunsChecksUntilStopped) {
  // Built by hand because make_ca() takes no interval. At 20 ms between checks the loop runs many
  // times within the test.
  auto signer = std::make_shared<AwsKmsSigner>(arn_, "", 3, KmsTestEnv::fast());
  KmsCertAuthority ca(signer, pins_for(kms_.fake.public_key_spki_der(arn_)),
                      std::chrono::milliseconds(20));
  Fault changed;
  changed.kind = Fault::Kind::ChangedPublicKey;
  kms_.fake.inject(Op::GetPublicKey, changed, -1);
  ca.start_health_loop();
  // Starting twice on purpose: the second call must be harmless, and the single stop() below must
  // still end all checking.
  ca.start_health_loop();
  // Polls for up to 500 times 10 ms, about five seconds, and leaves as soon as the CA is poisoned.
  // A slow machine gets time without making the usual run slow.
  for (int i = 0; i < 500 && !ca.is_poisoned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ca.is_poisoned());
  ca.stop();
  const int reads = kms_.fake.requests(Op::GetPublicKey);
  // Waits five intervals of 20 ms. A loop that survived stop() would have had several chances to
  // read the key by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(kms_.fake.requests(Op::GetPublicKey), reads);
}

TEST_F(KmsCaTest, SecretsNeverReachLogsOrMessages) {
  LogCapture log;
  kms_.env.set("AWS_SESSION_TOKEN", "session-token-that-must-stay-hidden");
  auto ca = make_ca();
  std::string messages;
  kms_.fake.inject(Op::Sign, Fault{});
  messages += sign_error<KmsNotReady>(*ca);
  Fault drop;
  drop.kind = Fault::Kind::Drop;
  // Three dropped connections use up all three attempts of one read. With fewer the retry would
  // succeed, health_error() would be empty and there would be no message to search.
  kms_.fake.inject(Op::GetPublicKey, drop, 3);
  ca->check_health();
  messages += ca->health_error();
  for (const std::string& text : {log.text(), messages}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(FakeKms::SECRET_ACCESS_KEY)));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("session-token-that-must-stay-hidden")));
  }
}

TEST_F(KmsCaTest, RealOpenSshAcceptsKmsCertificatesAndItsFingerprint) {
  auto ca = make_ca();
  ca_service::testing::TempDir dir;
  const ca_service::testing::UserKey user = ca_service::testing::make_user_key(dir.path());
  ca_service::testing::SshdFixture sshd(ca->public_key_bytes());
  const std::string me = ca_service::testing::current_user();
  // The certificate names the same user that logs in, because sshd looks for the login name among
  // the certificate's principals.
  const auto login = sshd.login(user, ca->sign_cert(user.public_blob, "req-kms", {me}, 60), me);
  EXPECT_EQ(login.exit_code, 0) << login.output << sshd.log();

  // The ssh-keygen form of the fingerprint is what ssh-keygen itself prints for the CA key.
  const std::string line = "ecdsa-sha2-nistp256 " + base64_encode(ca->public_key_bytes()) + " kms-ca\n";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ssh-keygen opens it.
  std::ofstream(dir / "ca.pub") << line;
  const auto listed = ca_service::testing::run_command({"ssh-keygen", "-lf", (dir / "ca.pub").string()});
  EXPECT_THAT(listed.output, HasSubstr(" " + ssh_keygen_fingerprint(ca->public_key_bytes()) + " kms-ca"));
}

// A signer in process, whose key read can run a hook first, so a failure can land while a health
// check is in flight.
class ScriptedSigner : public P256DigestSigner {
 public:
  Bytes public_key_spki_der() override {
    // Takes the hook out before calling it, so it runs for one read only. Left in place, it would
    // run again on the second health check and trip the CA once more.
    if (auto hook = std::exchange(during_read, nullptr)) hook();
    return ossl::public_key_spki_der(key.get());
  }
  Bytes sign_p256_digest_der(ByteView digest) override {
    // Worded as a bare clause, in the form the CA stores as its reason.
    if (refuse) throw KmsNotReady("refused the signing request (AccessDeniedException: no)");
    return ossl::ecdsa_sign_digest(key.get(), digest);
  }
  ossl::EvpPkey key = ossl::generate_p256();
  std::function<void()> during_read;
  bool refuse = false;
};

TEST(KmsCaEpoch, AHealthCheckDoesNotRestoreOnEvidenceOlderThanAFailure) {
  auto signer = std::make_shared<ScriptedSigner>();
  KmsCertAuthority ca(signer, pins_for(ossl::public_key_spki_der(signer->key.get())));
  // Runs in the middle of check_health(), on the same thread. The refusal trips the CA while the
  // key read is still under way, and refuse is then cleared so the read itself ends well. Holding
  // a plain mutex across the read that sign_cert also takes would deadlock here.
  signer->during_read = [&] {
    signer->refuse = true;
    EXPECT_THROW(ca.sign_cert(kUserKey, "req-1", {"alice"}), KmsNotReady);
    signer->refuse = false;
  };
  ca.check_health();  // its read started before the refusal, so it proves nothing after it
  // The check got a good key back, yet the CA stays tripped: a success counts only if its read
  // began after the latest failure.
  EXPECT_FALSE(ca.is_unlocked());
  // This read starts after the refusal and the hook is gone, so its good answer is new evidence
  // and restores the CA.
  ca.check_health();
  EXPECT_TRUE(ca.is_unlocked());
}

// --- start-up and inspection -----------------------------------------------------------------

TEST_F(KmsCaTest, BuildKmsCaRefusesWithOperatorMessages) {
  const Bytes der = kms_.fake.public_key_spki_der(arn_);
  const ossl::EvpPkey key = ossl::public_key_from_spki_der(der);
  // Worked out apart from build_kms_ca, so the fingerprints in its messages are compared with
  // values computed from the key itself.
  const Bytes blob = encode_ca_public_key(CAKeyType::P256, ossl::p256_uncompressed_point(key.get()));

  struct Case {
    const char* name;
    KmsCaSettings settings;
    std::vector<std::string> parts;
  };
  // The pins are optional because absent differs from empty: nullopt means the setting was not
  // given, while an empty array is a given list with no entries.
  auto settings = [&](std::string arn, std::optional<Json> pins) {
    KmsCaSettings s;
    s.key_arn = std::move(arn);
    s.key_fingerprints = std::move(pins);
    s.transport = KmsTestEnv::fast();
    return s;
  };
  KmsCaSettings recorded = settings(arn_, Json::array());
  // The recorded text uses the name yubikey_keys twice. Both must come out as
  // kms_key_fingerprints, or an operator would be sent to the wrong setting; the loop below checks
  // that the old name appears in no message.
  recorded.key_fingerprints_error = "yubikey_keys must be a list; yubikey_keys entry 1 is bad";
  // The two pin rows fail for different reasons. "SHA256:nothex" is malformed, whereas 64 times
  // 'a' is a well-formed fingerprint that belongs to another key.
  const std::vector<Case> cases = {
      {"no ARN", settings("", std::nullopt),
       {"key_source=\"aws_kms\" needs [ca] kms_key_arn (the full ARN of your ECC_NIST_P256 key)"}},
      {"alias", settings("arn:aws:kms:eu-west-1:111122223333:alias/ca", std::nullopt),
       {"kms_key_arn must be the full key ARN (arn:aws:kms:<region>:<account>:key/<id>); an alias "
        "or a key id alone is not accepted"}},
      {"recorded pin error", recorded,
       {"kms_key_fingerprints must be a list; kms_key_fingerprints entry 1 is bad"}},
      {"damaged pins", settings(arn_, Json::array({"SHA256:nothex"})), {"kms_key_fingerprints"}},
      {"absent pins", settings(arn_, std::nullopt),
       {"this KMS key is not on kms_key_fingerprints. Its fingerprint is " + blob_fingerprint(blob) +
            " (ssh-keygen shows " + ssh_keygen_fingerprint(blob) + ").",
        "aws kms get-public-key --key-id " + arn_ + " --region eu-west-1 --query PublicKey",
        "add the SHA256:<hex> value to kms_key_fingerprints and restart."}},
      {"other pins", settings(arn_, Json::array({"SHA256:" + std::string(64, 'a')})),
       {"this KMS key is not on kms_key_fingerprints. Its fingerprint is " + blob_fingerprint(blob)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      build_kms_ca(c.settings);
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      // Every listed part has to appear in the one message, so a row may check separate pieces of
      // a long text.
      for (const std::string& part : c.parts) EXPECT_THAT(e.what(), HasSubstr(part));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("yubikey_keys")));
    }
  }
}

TEST_F(KmsCaTest, BuildKmsCaReportsAnUnreadableKey) {
  KmsCaSettings s;
  s.key_arn = arn_;
  s.key_fingerprints = pins_for(kms_.fake.public_key_spki_der(arn_));
  s.transport = KmsTestEnv::fast();
  Fault denied;
  denied.message = "not allowed";
  kms_.fake.inject(Op::GetPublicKey, denied);
  EXPECT_THAT([&] { build_kms_ca(s); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "cannot read the AWS KMS key: AccessDeniedException: not allowed"));

  // The same settings are used again, so only the environment differs. Without keys the request
  // cannot be signed, and the credential error comes through under the same "cannot read" lead-in.
  kms_.env.unset("AWS_ACCESS_KEY_ID");
  kms_.env.unset("AWS_SECRET_ACCESS_KEY");
  EXPECT_THAT([&] { build_kms_ca(s); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "cannot read the AWS KMS key: NoCredentialsError: Unable to locate credentials"));
}

TEST_F(KmsCaTest, BuildKmsCaStartsAPinnedCa) {
  LogCapture log;
  KmsCaSettings s;
  s.key_arn = arn_;
  s.key_fingerprints = pins_for(kms_.fake.public_key_spki_der(arn_));
  s.transport = KmsTestEnv::fast();
  auto ca = build_kms_ca(s);
  EXPECT_TRUE(ca->is_unlocked());
  EXPECT_THAT(log.text(), HasSubstr("[INFO] ca_service.core.kms.kms_ca: Loaded AWS KMS CA: key=" + arn_ +
                                    " fingerprint=" + ca->fingerprint()));
  ca->sign_cert(kUserKey, "req-1", {"alice"});
  ca->stop();
}

TEST_F(KmsCaTest, InspectKmsKeyShowsBothFingerprintFormsWithOneRead) {
  const Json info = inspect_kms_key(arn_, "", KmsTestEnv::fast());
  auto ca = make_ca();
  EXPECT_EQ(info["region"], "eu-west-1");
  EXPECT_EQ(info["fingerprint"], ca->fingerprint());
  EXPECT_EQ(info["ssh_fingerprint"], ssh_keygen_fingerprint(ca->public_key_bytes()));
  EXPECT_EQ(info["public_key"], "ecdsa-sha2-nistp256 " + base64_encode(ca->public_key_bytes()));
  // "SHA256:" is 7 characters, and a 32-byte digest in base64 without padding is 43, since 256
  // bits at 6 bits a character round up to 43.
  EXPECT_EQ(ssh_keygen_fingerprint(ca->public_key_bytes()).size(), 7u + 43u);

  Fault unavailable;
  unavailable.status = 503;
  const int reads = kms_.fake.requests(Op::GetPublicKey);
  kms_.fake.inject(Op::GetPublicKey, unavailable);
  EXPECT_THROW(inspect_kms_key(arn_, "", KmsTestEnv::fast()), KmsServiceError);
  // Inspection makes a single attempt: one 503 goes straight to the caller, where a health check
  // would have absorbed it.
  EXPECT_EQ(kms_.fake.requests(Op::GetPublicKey) - reads, 1);
}

TEST(KmsKeyArn, ParsesFullArnsOnly) {
  // The result is the region, the fourth part of the ARN. The two good ARNs cover other partitions
  // and both key id forms: "mrk-" with 32 hex digits, and a UUID.
  EXPECT_EQ(parse_kms_key_arn("arn:aws-us-gov:kms:us-gov-west-1:123456789012:key/mrk-" + std::string(32, 'a')),
            "us-gov-west-1");
  EXPECT_EQ(parse_kms_key_arn("arn:aws-cn:kms:cn-north-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab"),
            "cn-north-1");
  // Each entry breaks one rule: an alias, a key id alone, upper-case hex, an account of 11 digits,
  // a trailing space, and an unknown partition. The trailing space shows that input is matched
  // whole and not trimmed.
  for (const std::string bad : {
           "arn:aws:kms:eu-west-1:123456789012:alias/ca",
           "1234abcd-12ab-34cd-56ef-1234567890ab",
           "arn:aws:kms:eu-west-1:123456789012:key/1234ABCD-12ab-34cd-56ef-1234567890ab",
           "arn:aws:kms:eu-west-1:12345678901:key/1234abcd-12ab-34cd-56ef-1234567890ab",
           "arn:aws:kms:eu-west-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab ",
           "arn:aws-eu:kms:eu-west-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab",
       }) {
    EXPECT_THAT([&] { parse_kms_key_arn(bad); },
                ::testing::ThrowsMessage<ValueError>(HasSubstr("kms_key_arn must be the full key ARN")))
        << bad;
  }
}

}  // namespace
}  // namespace ca_service::core::kms
