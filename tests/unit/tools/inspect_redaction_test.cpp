// Environment values in docker inspect output are hidden; everything else stays byte for byte.
#include "tools/inspect_redaction.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace luma {
namespace {

TEST(InspectRedaction, HidesEnvValuesAndKeepsDockerLayout) {
  std::string original = test::readFile(test::fixture("docker/inspect_web.json"));
  std::string want = test::readFile(test::fixture("docker/inspect_web_redacted.json"));
  EXPECT_EQ(redactInspectEnv(original), want);
  EXPECT_EQ(redactInspectEnv(want), want);  // nothing left to hide: unchanged
}

// Output of a real engine (20.10) for a container started with an env file.
TEST(InspectRedaction, EngineOutput) {
  EXPECT_EQ(redactInspectEnv(test::readFile(test::fixture("docker/inspect_engine.json"))),
            test::readFile(test::fixture("docker/inspect_engine_redacted.json")));
}

TEST(InspectRedaction, EveryContainerOfTheList) {
  std::string in =
      "[\n    {\n        \"Id\": \"a\",\n        \"State\": {},\n        \"Config\": {\n            \"Env\": [\n"
      "                \"A=1\"\n            ]\n        }\n    },\n    {\n        \"Id\": \"b\",\n        \"State\": "
      "{},\n"
      "        \"Config\": {\n            \"Env\": [\n                \"B=2\",\n                7\n            ]\n     "
      "   }\n"
      "    }\n]\n";
  std::string want =
      "[\n    {\n        \"Id\": \"a\",\n        \"State\": {},\n        \"Config\": {\n            \"Env\": [\n"
      "                \"A=[REDACTED]\"\n            ]\n        }\n    },\n    {\n        \"Id\": \"b\",\n"
      "        \"State\": {},\n        \"Config\": {\n            \"Env\": [\n                \"B=[REDACTED]\",\n"
      "                7\n            ]\n        }\n    }\n]\n";
  EXPECT_EQ(redactInspectEnv(in), want);
}

// A byte that is not UTF-8 elsewhere in the document (here in a label) once made the whole
// output pass unchanged, environment values included.
TEST(InspectRedaction, InvalidUTF8ElsewhereStillHidesEnv) {
  std::string in =
      "[{\"Id\": \"a\", \"State\": {}, \"Config\": {\"Labels\": {\"note\": \"caf\xe9\"}, \"Env\": "
      "[\"SECRET=hunter2\"]}}]\n";
  std::string out = redactInspectEnv(in);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("\"SECRET=[REDACTED]\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"caf\\ufffd\""), std::string::npos) << out;
}

// A number beyond the range of a double was written back as "+Inf", which is not JSON.
TEST(InspectRedaction, HugeNumbersStayJSON) {
  std::string out = redactInspectEnv(
      "[{\"Id\": \"a\", \"State\": {}, \"Config\": {\"Env\": [\"A=1\"]}, \"M\": 1e999, \"N\": -1e999}]");
  EXPECT_NE(out.find("\"M\": 1.7976931348623157e+308"), std::string::npos) << out;
  EXPECT_NE(out.find("\"N\": -1.7976931348623157e+308"), std::string::npos) << out;
}

TEST(InspectRedaction, ContainerDocumentsWithoutValuesPassUnchanged) {
  const std::string cases[] = {
      "[]\n",
      "[{\"Id\": \"a\", \"State\": {}, \"Config\": {\"Env\": null}}, {\"Id\": \"b\", \"State\": {}, \"Config\": {}}]\n",
      // Env outside Config
      "[{\"Id\": \"a\", \"State\": {}, \"Env\": [\"A=1\"], \"Config\": {\"Labels\": {\"Env\": \"B=2\"}}}]",
      "[{\"Id\": \"a\", \"State\": {}, \"Config\": {\"Env\": [\"NO_VALUE\"]}}]",
  };
  for (const std::string& in : cases) EXPECT_EQ(redactInspectEnv(in), in) << in;
}

// Text that is not a container document could carry the environment in any shape: none of it
// is handed on.
TEST(InspectRedaction, OtherOutputIsWithheld) {
  std::string cut = test::readFile(test::fixture("docker/inspect_web.json"));
  cut = cut.substr(0, cut.size() / 2) + "\n[output truncated after 16 MiB]";
  const std::string cases[] = {
      "", "Error: No such object: web\n",
      "{\"Config\": {\"Env\": [\"A=1\"]}}\n",             // not a list
      "[{\"Config\": {\"Env\": [\"A=1\"]}}] trailing\n",  // not JSON as a whole
      "[{\"Config\": {\"Env\": [\"A=1\"]}}, \"B=2\"]\n",  // an element that is no object
      "[\"SECRET=hunter2\"]",
      cut,  // cut at the output cap
      // objects that are not container documents
      "[{\"Name\": \"web\", \"Vars\": \"SECRET=hunter2\"}]",
      "[{\"State\": {}, \"Config\": {\"Env\": [\"A=1\"]}}]",               // no Id
      "[{\"Id\": \"a\", \"Config\": {\"Env\": [\"A=1\"]}}]",               // no State
      "[{\"Id\": \"a\", \"State\": {}, \"Config\": null}]",                // Config not an object
      "[{\"Id\": \"a\", \"State\": {}, \"Config\": {\"Env\": \"A=1\"}}]",  // Env not a list
  };
  for (const std::string& in : cases) EXPECT_EQ(redactInspectEnv(in), kInspectWithheld) << in;
}

TEST(InspectRedaction, CompactInputComesBackInDockerLayout) {
  EXPECT_EQ(redactInspectEnv(
                "  [{\"Id\":\"a\",\"State\":{},\"Config\":{\"Env\":[\"X=y\"],\"Cmd\":null,\"L\":{},\"V\":[]}}]\n\n"),
            "  [\n    {\n        \"Id\": \"a\",\n        \"State\": {},\n        \"Config\": {\n            \"Env\": "
            "[\n                \"X=[REDACTED]\"\n"
            "            ],\n            \"Cmd\": null,\n            \"L\": {},\n            \"V\": []\n"
            "        }\n    }\n]\n\n");
}

}  // namespace
}  // namespace luma
