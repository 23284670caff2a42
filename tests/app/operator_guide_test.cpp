// The operator's guide (docs/operator.md) shows example configurations in ```toml blocks. Each one
// is run through the real loader here, so the guide cannot show a key the loader drops, a value it
// rewrites, or a value the CA would refuse later at start-up or on every sign request.

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "ca_service/base/logging.h"
#include "ca_service/app/config.h"
#include "ca_service/core/custody/kms/aws_kms_signer.h"
#include "core/log_capture.h"
#include "support/process.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;

const fs::path kGuide = fs::path(CA_SOURCE_DIR) / "docs" / "operator.md";

std::string read_guide(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bodies of the fenced ```toml blocks, in order.
std::vector<std::string> toml_blocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  std::istringstream in(markdown);
  std::string line;
  std::optional<std::string> open;
  while (std::getline(in, line)) {
    if (!open) {
      if (line == "```toml") open.emplace();
    } else if (line == "```") {
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      *open += line + "\n";
    }
  }
  if (open) throw std::runtime_error("unterminated ```toml block in " + kGuide.string());
  return blocks;
}

// A TOML value as toml++ prints it, so values of any type compare as text.
std::string value_text(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](const auto& n) { out << n; });
  return out.str();
}

TEST(OperatorGuide, EveryExampleConfigurationLoadsAsShown) {
  const std::vector<std::string> blocks = toml_blocks(read_guide(kGuide));
  ASSERT_FALSE(blocks.empty()) << "no ```toml block in " << kGuide;
  testing::TempDir dir;
  const std::set<std::string> key_sources{"yubikey", "file", "aws_kms"};
  const std::set<std::string> gateway_key_types{"ed25519", "p256"};

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("```toml block " + std::to_string(i + 1) + " of " + kGuide.string() + ":\n" + blocks[i]);
    const fs::path file = dir / ("example_" + std::to_string(i) + ".toml");
    std::ofstream(file) << blocks[i];

    testing::LogCapture logs;
    CAConfig loaded;
    ASSERT_NO_THROW(loaded = CAConfig::from_toml(file));
    // Deprecations, clamps, the legacy identity rule and damaged key lists all log.
    EXPECT_TRUE(logs.lines().empty());

    // A key the loader does not know is dropped; one it rewrites comes back changed. Either way
    // the next save would lose what the guide told the operator to write.
    const toml::table shown = toml::parse(blocks[i]);
    const toml::table saved = toml::parse(loaded.toml_text());
    const toml::table* shown_ca = shown["ca"].as_table();
    ASSERT_NE(shown_ca, nullptr) << "the example has no [ca] table";
    for (const auto& [key, value] : *shown_ca) {
      const toml::node* kept = saved["ca"][key.str()].node();
      ASSERT_NE(kept, nullptr) << "key " << key.str() << " is not one the loader keeps";
      EXPECT_EQ(value_text(*kept), value_text(value)) << "key " << key.str();
    }

    // Values the loader keeps as read but the CA refuses later.
    EXPECT_TRUE(key_sources.count(loaded.key_source)) << loaded.key_source;
    EXPECT_TRUE(gateway_key_types.count(loaded.gateway_key_type)) << loaded.gateway_key_type;
    EXPECT_NO_THROW(validate_cert_ttl(loaded.cert_ttl));
    if (!loaded.kms_key_arn.empty()) {
      EXPECT_NO_THROW(core::kms::parse_kms_key_arn(loaded.kms_key_arn));
    }
  }
}

}  // namespace
}  // namespace ca_service
