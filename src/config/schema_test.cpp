// config.schema.json against the configuration model, key by key: every key the model
// writes is in the schema and every schema key is read by the model, with the same
// type, default, accepted texts and range. The schema is the file editors and the
// reference (docs/configuration.md) are made from; this keeps it from drifting.

#include <cctype>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/toml_io.hpp"

namespace vardel_korvu::config {
namespace {

namespace kc = korvu::config;
using nlohmann::json;

const std::string kSourceDir = KORVU_SOURCE_DIR;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Leaf {
  std::string table;  // dotted table path
  std::string key;
  json spec;
  bool needs_companion = false;  // named in its table's dependentRequired
  std::string dotted() const { return table + "." + key; }
};

void collect_leaves(const json& node, const std::string& path, std::vector<Leaf>& out) {
  for (const auto& [name, spec] : node.at("properties").items()) {
    if (spec.at("type") == "object") {
      collect_leaves(spec, path.empty() ? name : path + "." + name, out);
    } else {
      out.push_back({path, name, spec, node.contains("dependentRequired") && node.at("dependentRequired").contains(name)});
    }
  }
}

std::vector<Leaf> schema_leaves() {
  const json schema = json::parse(read_text(kSourceDir + "/config.schema.json"));
  std::vector<Leaf> leaves;
  collect_leaves(schema, "", leaves);
  return leaves;
}

// "dotted.key" -> value text as written, from the writer's output.
std::map<std::string, std::string> written_keys(const kc::VardelKorvuConfig& config) {
  auto text = to_toml(config);
  EXPECT_TRUE(text.ok());
  std::map<std::string, std::string> keys;
  std::istringstream lines(text.ok() ? *text : std::string());
  std::string line;
  std::string table;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      table = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find(" = ");
    keys[table + "." + line.substr(0, eq)] = line.substr(eq + 3);
  }
  return keys;
}

// The value of a written string (the writer's basic strings without escapes, or
// literal strings), as the text it stands for.
std::string unquote(const std::string& written) {
  EXPECT_GE(written.size(), 2u);
  std::string inner = written.substr(1, written.size() - 2);
  if (written.front() == '"') {
    EXPECT_EQ(inner.find('\\'), std::string::npos) << written;
  }
  return inner;
}

// A document setting one key, parsed and validated as the loader would.
korvu::Result<kc::VardelKorvuConfig> load_one(const Leaf& leaf, const std::string& value, bool validated = true) {
  const std::string doc = "[" + leaf.table + "]\n" + leaf.key + " = " + value + "\n";
  auto parsed = parse_toml_config(doc, "probe");
  if (!parsed.ok() || !validated) return parsed;
  if (auto valid = validate(*parsed); !valid.ok()) return std::move(valid).error();
  return parsed;
}

std::string toml_string(const std::string& text) { return "\"" + text + "\""; }

TEST(ConfigSchema, KeysAreTheModelsKeys) {
  // Every key written: the default configuration has all keys with a default, the
  // full example sets every optional one as well.
  auto full = parse_toml_config(read_text(kSourceDir + "/tests/config/good/full.toml"), "full.toml");
  ASSERT_TRUE(full.ok()) << full.error().full();
  std::set<std::string> model;
  for (const auto& [key, value] : written_keys(*full)) model.insert(key);
  std::set<std::string> schema;
  for (const Leaf& leaf : schema_leaves()) schema.insert(leaf.dotted());
  EXPECT_EQ(schema, model);
}

TEST(ConfigSchema, DefaultsAreTheModelsDefaults) {
  kc::VardelKorvuConfig defaults;
  defaults.logging.file.emplace();  // its keys' defaults apply once the table exists
  const auto written = written_keys(defaults);
  for (const Leaf& leaf : schema_leaves()) {
    SCOPED_TRACE(leaf.dotted());
    const auto it = written.find(leaf.dotted());
    if (!leaf.spec.contains("default")) {
      EXPECT_EQ(it, written.end()) << "the model has a default the schema does not name";
      continue;
    }
    ASSERT_NE(it, written.end()) << "the schema names a default the model does not have";
    const json& d = leaf.spec.at("default");
    if (d.is_string()) {
      EXPECT_EQ(unquote(it->second), d.get<std::string>());
    } else {
      EXPECT_EQ(it->second, d.dump());
    }
  }
}

TEST(ConfigSchema, TypesRangesAndTextsAreWhatTheLoaderAccepts) {
  for (const Leaf& leaf : schema_leaves()) {
    SCOPED_TRACE(leaf.dotted());
    const std::string type = leaf.spec.at("type");
    // A value of another type is refused.
    EXPECT_FALSE(load_one(leaf, type == "string" ? "1" : "\"1\"", false).ok());

    // The accepted values, each read into the model (the writer gives it back).
    std::vector<std::string> accepted;
    if (type == "boolean") {
      accepted = {"true", "false"};
    } else if (type == "integer") {
      const auto min = leaf.spec.at("minimum").get<std::int64_t>();
      const auto max = leaf.spec.at("maximum").get<std::int64_t>();
      accepted = {std::to_string(min), std::to_string(max)};
      EXPECT_FALSE(load_one(leaf, std::to_string(min - 1)).ok()) << "below the minimum";
      if (max < std::numeric_limits<std::int64_t>::max()) {
        EXPECT_FALSE(load_one(leaf, std::to_string(max + 1)).ok()) << "above the maximum";
      }
    } else if (leaf.spec.contains("enum")) {
      std::set<std::string> texts;
      for (const auto& text : leaf.spec.at("enum")) {
        texts.insert(text.get<std::string>());
        accepted.push_back(toml_string(text.get<std::string>()));
      }
      const std::string first = leaf.spec.at("enum").front();
      std::string upper;
      for (char c : first) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto refused = load_one(leaf, toml_string(upper), false);
      ASSERT_FALSE(refused.ok()) << "texts are matched exactly";
      // The loader names the texts it accepts: none beyond the schema's.
      const std::string message = refused.error().full();
      for (std::size_t at = message.find('`'); at != std::string::npos;) {
        const std::size_t end = message.find('`', at + 1);
        if (end == std::string::npos) break;
        const std::string token = message.substr(at + 1, end - at - 1);
        if (token != upper && token != leaf.dotted()) {
          EXPECT_TRUE(texts.count(token)) << "not in the schema: " << token;
        }
        at = message.find('`', end + 1);
      }
    } else if (type == "array") {
      // Lists of strings (network addresses): an element of another type is refused.
      EXPECT_EQ(leaf.spec.at("items").at("type"), "string");
      EXPECT_FALSE(load_one(leaf, "[1]", false).ok()) << "an element of another type";
      std::string written = "[";
      for (const auto& item : leaf.spec.at("examples").front()) {
        written += (written.size() > 1 ? ", " : "") + toml_string(item.get<std::string>());
      }
      accepted = {"[]", written + "]"};
    } else {
      accepted = {toml_string("probe text")};
      const bool nonempty = leaf.spec.value("minLength", 0) > 0;
      EXPECT_EQ(load_one(leaf, "\"\"").ok(), !nonempty) << "empty string";
    }
    for (const std::string& value : accepted) {
      // Mode texts are checked as read: "http" and "path" need a companion key, and
      // so do the keys the schema names in dependentRequired.
      auto loaded = load_one(leaf, value, !leaf.spec.contains("enum") && !leaf.needs_companion);
      ASSERT_TRUE(loaded.ok()) << value << ": " << loaded.error().full();
      EXPECT_EQ(written_keys(*loaded)[leaf.dotted()], value);
    }
  }
}

TEST(ConfigSchema, DefaultFileIsTheCommittedExample) {
  auto text = default_file_text();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, read_text(kSourceDir + "/tests/config/good/default.toml"));
}

}  // namespace
}  // namespace vardel_korvu::config
