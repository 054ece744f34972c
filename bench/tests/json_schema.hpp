#pragma once

// A small JSON Schema validator for the keywords the result schema uses: type (one or a list),
// const, enum, required, properties, additionalProperties (false), items, minimum, maximum,
// pattern and local $ref. Any other keyword except annotations is refused, so that the schema
// cannot grow a rule this validator would silently skip.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zel::bench::testing {

// The violations of `schema` by `value`, each naming its JSON pointer; empty when it conforms.
std::vector<std::string> schema_violations(const nlohmann::json& schema, const nlohmann::json& value);

}  // namespace zel::bench::testing
