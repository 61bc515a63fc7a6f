/*
 * Checks when a configured extension counts as equal to the wanted one, through a table of JSON
 * pairs given to extension_policy::equivalent. Type, name and available_tools decide, while
 * members such as timeout and cmd are ignored.
 */
#include <gtest/gtest.h>

#include "taluvo/acp/model_policy.hpp"

namespace taluvo::acp {
namespace {

using base::json::Value;

TEST(ExtensionPolicy, Equivalence) {
  struct Case {
    const char* current;
    const char* desired;
    bool equivalent;
  };
  // A missing member equals null, so null and {} match, yet an empty tool list differs from no
  // list. Names are case-sensitive. Arrays compare in order and objects without regard to it, and
  // the integer 1 is not the float 1.0.
  const Case cases[] = {
      {R"({"type":"builtin","name":"dev","timeout":300,"cmd":"x"})",
       R"({"type":"builtin","name":"dev"})", true},
      {R"({"type":"builtin","name":"dev"})", R"({"type":"stdio","name":"dev"})", false},
      {R"({"type":"builtin","name":"dev"})", R"({"type":"builtin","name":"Dev"})", false},
      {R"({"type":"builtin","name":"dev"})",
       R"({"type":"builtin","name":"dev","available_tools":[]})", false},
      {R"({"type":"b","name":"d","available_tools":["a","b"]})",
       R"({"type":"b","name":"d","available_tools":["a","b"]})", true},
      {R"({"type":"b","name":"d","available_tools":["b","a"]})",
       R"({"type":"b","name":"d","available_tools":["a","b"]})", false},
      {R"({"name":"d"})", R"({"name":"d","type":null})", true},
      {R"(null)", R"({})", true},
      {R"({"type":"b","name":"d","available_tools":{"x":1,"y":2}})",
       R"({"type":"b","name":"d","available_tools":{"y":2,"x":1}})", true},
      {R"({"type":"b","name":"d","available_tools":[1]})",
       R"({"type":"b","name":"d","available_tools":[1.0]})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extension_policy::equivalent(Value::parse(c.current), Value::parse(c.desired)),
              c.equivalent)
        << c.current << " vs " << c.desired;
}

}  // namespace
}  // namespace taluvo::acp
