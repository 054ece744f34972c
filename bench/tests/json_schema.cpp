/*
 * Validates a JSON value against a schema by walking both together. Validator::check applies one
 * schema node to one value and recurses into properties, items and $ref targets. It collects every
 * violation with its JSON pointer path rather than stopping at the first. The root schema is held
 * by reference so $ref pointers resolve from the top. schema_violations makes one validator per
 * call, starts at the empty path and returns what was collected.
 */
#include "json_schema.hpp"

#include <regex>
#include <set>

namespace zel::bench::testing {
namespace {

using nlohmann::json;

// "number" accepts integers as well, and an unknown type name matches nothing.
bool has_type(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

class Validator {
 public:
  explicit Validator(const json& root) : root_(root) {}

  void check(const json& schema, const json& value, const std::string& at) {
    static const std::set<std::string> kAnnotations = {"$schema", "$id", "$defs", "title", "description"};
    static const std::set<std::string> kKeywords = {"type",  "const",    "enum",    "required", "properties",
                                                    "additionalProperties", "items", "minimum", "maximum",
                                                    "pattern", "$ref"};
    // An unsupported keyword is reported but checking goes on, so the value's other violations are
    // still listed.
    for (const auto& [keyword, _] : schema.items()) {
      if (!kAnnotations.contains(keyword) && !kKeywords.contains(keyword)) fail(at, "unsupported keyword " + keyword);
    }
    if (schema.contains("$ref")) {
      const std::string ref = schema["$ref"];
      // The leading "#" is dropped and the rest resolved as a JSON pointer from the root; the
      // target is checked in addition to this node's own keywords.
      check(root_.at(json::json_pointer(ref.substr(1))), value, at);
    }
    if (schema.contains("type")) {
      const json& type = schema["type"];
      bool any = false;
      // A single type is wrapped in a one-element array so both forms share the loop, e.g.
      // ["integer","null"] accepts 3 or null.
      for (const auto& t : type.is_array() ? type : json::array({type})) any = any || has_type(value, t);
      // A type mismatch returns at once, so const, enum and the later keywords are not also
      // reported for this value.
      if (!any) return fail(at, "is " + std::string(value.type_name()) + ", not " + type.dump());
    }
    if (schema.contains("const") && value != schema["const"]) fail(at, "is not " + schema["const"].dump());
    if (schema.contains("enum") && std::ranges::find(schema["enum"], value) == schema["enum"].end()) {
      fail(at, value.dump() + " is not one of " + schema["enum"].dump());
    }
    if (value.is_number()) {
      // Bounds compare as doubles, so integer and floating values and limits can be mixed.
      if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>()) fail(at, "below minimum");
      if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>()) fail(at, "above maximum");
    }
    if (value.is_string() && schema.contains("pattern") &&
        !std::regex_search(value.get<std::string>(), std::regex(schema["pattern"].get<std::string>()))) {
      fail(at, "does not match " + schema["pattern"].get<std::string>());
    }
    if (value.is_object()) {
      // Every missing required name is reported, not only the first.
      for (const auto& name : schema.value("required", json::array())) {
        if (!value.contains(name)) fail(at, "lacks " + name.get<std::string>());
      }
      const json properties = schema.value("properties", json::object());
      for (const auto& [name, member] : value.items()) {
        if (properties.contains(name)) {
          check(properties[name], member, at + "/" + name);
        } else if (schema.contains("additionalProperties") && schema["additionalProperties"] == false) {
          fail(at, "has unexpected member " + name);
        }
      }
    }
    if (value.is_array() && schema.contains("items")) {
      // Each element is checked with its index appended, e.g. "/results" becomes "/results/2" for
      // the third element.
      for (std::size_t i = 0; i < value.size(); ++i) check(schema["items"], value[i], at + "/" + std::to_string(i));
    }
  }

  std::vector<std::string> violations;

 private:
  // The empty path is the root and is shown as "/".
  void fail(const std::string& at, const std::string& what) { violations.push_back((at.empty() ? "/" : at) + ": " + what); }

  // Refers to the caller's root schema, which must outlive the validator; schema_violations keeps
  // both within one call.
  const json& root_;
};

}  // namespace

std::vector<std::string> schema_violations(const json& schema, const json& value) {
  Validator validator(schema);
  validator.check(schema, value, "");
  return validator.violations;
}

}  // namespace zel::bench::testing
