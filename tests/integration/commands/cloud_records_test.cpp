// How the cloud commands read the service's answers and hand them on: one table per
// record family, each row a raw answer of the fake and what the command answers.

#include "cloud_support.hpp"

namespace lodera::testing {
namespace {

struct ReadCase {
  std::string service_body;
  std::optional<std::string> answer; // nullopt: the unreadable-answer error of the action
};

class CloudRecords : public ConnectedSpace {
protected:
  void run_table(const std::string& command, const std::string& args, const std::string& action,
                 const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
      service->script(action, ActionScript{200, c.service_body});
      auto got = call(command, args);
      if (c.answer) {
        EXPECT_TRUE(got.resolved()) << command << " ← " << c.service_body << ": " << got.json;
        EXPECT_EQ(got.json, *c.answer) << command << " ← " << c.service_body;
      } else {
        EXPECT_FALSE(got.resolved()) << command << " ← " << c.service_body << ": " << got.json;
        EXPECT_EQ(got.json, unreadable_json(action)) << command << " ← " << c.service_body;
      }
    }
  }
};

TEST_F(CloudRecords, ProcessingAndStorage) {
  run_table(
      "list_processing", "{}", "processing",
      {
          {R"({"processing":[]})", "[]"},
          {R"({"processing":[{"id":"a","name":"n","bytes":5,"stage":"s","extra":1}]})",
           R"([{"id":"a","name":"n","bytes":5,"stage":"s","since":null}])"},
          {" \r\n\t{\"processing\":[[\"a\",\"n\",18446744073709551615,\"s\",-9223372036854775808]]}\n",
           R"([{"id":"a","name":"n","bytes":18446744073709551615,"stage":"s","since":-9223372036854775808}])"},
          {R"([[{"since":7,"stage":"s","bytes":0,"name":"n","id":"b"}]])",
           R"([{"id":"b","name":"n","bytes":0,"stage":"s","since":7}])"},
          {R"({"processing":[{"id":"a","name":"n","bytes":5}]})", std::nullopt},
          {R"({"processing":[{"id":"a","name":"n","bytes":-1,"stage":"s"}]})", std::nullopt},
          {R"({"processing":[{"id":"a","name":"n","bytes":5.0,"stage":"s"}]})", std::nullopt},
          {R"({"processing":[{"id":"a","name":"n","bytes":5,"stage":"s","since":"1"}]})", std::nullopt},
          {R"({"processing":[{"id":"a","name":"n","bytes":5,"stage":"s","since":9223372036854775808}]})", std::nullopt},
          {R"({})", std::nullopt},
          {R"({"processing":null})", std::nullopt},
          {R"({"processing":[],"processing":[]})", std::nullopt},
          {R"({"processing":[]} {"processing":[]})", std::nullopt},
          {R"({"processing":[]}x)", std::nullopt},
          {R"([])", std::nullopt},
      });
  run_table("get_storage", "{}", "storage",
            {
                {R"({"usedBytes":0})", R"({"usedBytes":0,"quotaBytes":null})"},
                {R"({"quotaBytes":null,"usedBytes":10,"plan":"famille"})", R"({"usedBytes":10,"quotaBytes":null})"},
                {R"([10, 20])", R"({"usedBytes":10,"quotaBytes":20})"},
                {R"([10])", std::nullopt},
                {R"({"usedBytes":1e3})", std::nullopt},
                {R"({"usedBytes":"10"})", std::nullopt},
                {R"({"usedBytes":10,"quotaBytes":-1})", std::nullopt},
                {"", std::nullopt},
                {"  ", std::nullopt},
            });
}

TEST_F(CloudRecords, Devices) {
  run_table("list_devices", "{}", "devices",
            {
                {R"({"devices": []})", "[]"},
                {R"({"extra":{"a":[1,2]},"devices":[{"current":false,"id":"d1","note":"x"}],"extra":0})",
                 R"([{"id":"d1","label":null,"createdAt":null,"lastUsedAt":null,"revokedAt":null,"current":false}])"},
                {R"({"devices":[{"id":"d1","label":null,"createdAt":-5,"lastUsedAt":9223372036854775807,)"
                 R"("revokedAt":1,"current":true},{"id":"d0","current":false,"revokedAt":2}]})",
                 R"([{"id":"d1","label":null,"createdAt":-5,"lastUsedAt":9223372036854775807,"revokedAt":1,)"
                 R"("current":true},{"id":"d0","label":null,"createdAt":null,"lastUsedAt":null,"revokedAt":2,)"
                 R"("current":false}])"},
                {R"([[["d","PC",1,null,null,true]]])",
                 R"([{"id":"d","label":"PC","createdAt":1,"lastUsedAt":null,"revokedAt":null,"current":true}])"},
                {R"([[["d","PC",1,null,true]]])", std::nullopt},
                {R"([[["d","PC",1,null,null,true,0]]])", std::nullopt},
                {R"({"devices":[{"id":"d"}]})", std::nullopt},
                {R"({"devices":[{"current":true}]})", std::nullopt},
                {R"({"devices":[{"id":"d","current":true,"createdAt":1.0}]})", std::nullopt},
                {R"({"devices":[{"id":"d","current":true,"createdAt":1e3}]})", std::nullopt},
                {R"({"devices":[{"id":"d","current":true,"createdAt":"1"}]})", std::nullopt},
                {R"({"devices":[{"id":"d","current":true,"createdAt":9223372036854775808}]})", std::nullopt},
                {R"({"devices":[{"id":"d","current":"true"}]})", std::nullopt},
                {R"({"devices":[{"id":"d","id":"e","current":true}]})", std::nullopt},
                {R"({"devices":[{"id":"d","current":true},{"id":5,"current":true}]})", std::nullopt},
                {R"({"devices":{}})", std::nullopt},
                {R"({"Devices":[]})", std::nullopt},
            });
}

TEST_F(CloudRecords, Guides) {
  run_table("list_guides", "{}", "guides",
            {
                {R"({"guides":[]})", "[]"},
                {R"({"guides":[{"title":"t","slug":"s","content":"pas ici","content":"ni là"},{"slug":"s","title":"u",)"
                 R"("subtitle":null,"category":"impôts"}]})",
                 R"([{"slug":"s","title":"t","subtitle":null,"category":null},)"
                 R"({"slug":"s","title":"u","subtitle":null,"category":"impôts"}])"},
                {R"([[["s","t",null,"c"]]])", R"([{"slug":"s","title":"t","subtitle":null,"category":"c"}])"},
                {R"({"guides":[{"slug":"s"}]})", std::nullopt},
                {R"({"guides":[{"slug":null,"title":"t"}]})", std::nullopt},
                {R"({"guides":[{"slug":"s","title":"t","category":3}]})", std::nullopt},
                {R"({"guides":[{"slug":"s","title":"t","title":"u"}]})", std::nullopt},
                {R"({"guides":[["s","t",null]]})", std::nullopt},
                {R"({})", std::nullopt},
                {R"({"guides":null})", std::nullopt},
            });
  run_table("get_guide", R"({"slug":"demande"})", "guide",
            {
                {R"({"slug":"s","title":"t","content":"c","category":"x"})",
                 R"({"slug":"s","title":"t","subtitle":null,"content":"c"})"},
                {R"({"slug":"autre","title":"t","subtitle":"st","content":"l1\nl2 \"q\" \\ \u00e9"})",
                 R"({"slug":"autre","title":"t","subtitle":"st","content":"l1\nl2 \"q\" \\ é"})"},
                {R"(["s","t",null,"c"])", R"({"slug":"s","title":"t","subtitle":null,"content":"c"})"},
                {R"(["s","t",null])", std::nullopt},
                {R"(["s","t",null,"c",null])", std::nullopt},
                {R"({"slug":"s","title":"t"})", std::nullopt},
                {R"({"slug":"s","title":"t","content":null})", std::nullopt},
                {R"({"slug":"s","title":"t","content":"c","subtitle":1})", std::nullopt},
                {R"({"slug":"s","title":"t","content":"c","content":"d"})", std::nullopt},
                {R"({"slug":"s","title":"t","content":"c"}])", std::nullopt},
            });
}

TEST_F(CloudRecords, ShareLinksAndTheNewShare) {
  const std::string full =
      R"({"id":"l1","url":"u","createdAt":null,"expiresAt":null,"lastAccessAt":null,)"
      R"("accessCount":-1,"scope":"internal","level":"copy","requireEmail":false,"hasPassword":true})";
  run_table("list_share_links", R"({"path":"/Famille/acte.pdf"})", "links",
            {
                {R"({"links": []})", "[]"},
                {R"({"note":1,"links":[{"hasPassword":true,"requireEmail":false,"level":"copy","scope":"internal",)"
                 R"("accessCount":-1,"url":"u","id":"l1","secret":"x"}]})",
                 "[" + full + "]"},
                {R"([[["l1","u",null,null,null,-1,"internal","copy",false,true],)"
                 R"(["l1","v",1,2,3,0,"external","download",true,false]]])",
                 "[" + full +
                     R"(,{"id":"l1","url":"v","createdAt":1,"expiresAt":2,"lastAccessAt":3,"accessCount":0,)"
                     R"("scope":"external","level":"download","requireEmail":true,"hasPassword":false}])"},
                {R"([[["l1","u",null,null,null,-1,"internal","copy",false]]])", std::nullopt},
                {R"([[["l1","u",null,null,null,-1,"internal","copy",false,true,0]]])", std::nullopt},
                {R"({"links":[{"id":"l","url":"u","accessCount":0,"scope":"Internal","level":"read",)"
                 R"("requireEmail":false,"hasPassword":false}]})",
                 std::nullopt},
                {R"({"links":[{"id":"l","url":"u","accessCount":0,"scope":"internal","level":"write",)"
                 R"("requireEmail":false,"hasPassword":false}]})",
                 std::nullopt},
                {R"({"links":[{"id":"l","url":"u","accessCount":0,"scope":"internal","level":"read",)"
                 R"("requireEmail":false}]})",
                 std::nullopt},
                {R"({"links":[{"id":"l","url":"u","accessCount":2.5,"scope":"internal","level":"read",)"
                 R"("requireEmail":false,"hasPassword":false}]})",
                 std::nullopt},
                {R"({"links":[{"id":"l","url":"u","accessCount":1.0,"scope":"internal","level":"read",)"
                 R"("requireEmail":false,"hasPassword":false}]})",
                 std::nullopt},
                {R"({"links":[{"id":"l","url":"u","accessCount":1e3,"scope":"internal","level":"read",)"
                 R"("requireEmail":false,"hasPassword":false}]})",
                 std::nullopt},
                {R"({"links":[{"id":"l","url":"u","accessCount":"1","scope":"internal","level":"read",)"
                 R"("requireEmail":false,"hasPassword":false}]})",
                 std::nullopt},
                {R"({"links":[{"id":"l","url":"u","url":"v","accessCount":1,"scope":"internal","level":"read",)"
                 R"("requireEmail":false,"hasPassword":false}]})",
                 std::nullopt},
                {R"({"links":null})", std::nullopt},
                {R"({"links":[],"links":[]})", std::nullopt},
            });
  const std::string share_args =
      R"({"path":"/a.pdf","options":{"scope":"internal","level":"read","requireEmail":true}})";
  run_table(
      "share_file", share_args, "share",
      {
          {R"({"filename":"a.pdf","url":"https://v/s/1","views":0})", R"({"url":"https://v/s/1","filename":"a.pdf"})"},
          {R"(["https://v/s/1","a.pdf"])", R"({"url":"https://v/s/1","filename":"a.pdf"})"},
          {R"({"url":"https://v/s/1"})", std::nullopt},
          {R"({"url":"https://v/s/1","filename":"a.pdf","url":"https://v/s/2"})", std::nullopt},
          {R"({"url":null,"filename":"a.pdf"})", std::nullopt},
          {"", std::nullopt},
      });
}

TEST_F(CloudRecords, RevocationsTakeAnyOneValueButNotAnEmptyBody) {
  for (const std::string command : {"revoke_device", "revoke_share_link"}) {
    const std::string action = command == "revoke_device" ? "revokeDevice" : "revokeLink";
    run_table(command, R"({"id":"x"})", action,
              {
                  {"{}", "null"},
                  {"null", "null"},
                  {" true ", "null"},
                  {R"("révoqué")", "null"},
                  {R"([1,{"a":[]}])", "null"},
                  {"", std::nullopt},
                  {"{} {}", std::nullopt},
                  {"révoqué", std::nullopt},
              });
    service->script(action, ActionScript{204, ""});
    EXPECT_EQ(call(command, R"({"id":"x"})").json, unreadable_json(action));
  }
}

} // namespace
} // namespace lodera::testing
