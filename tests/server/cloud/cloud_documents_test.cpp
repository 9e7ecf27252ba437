// Document writes over the wire: merged and whole sets, updates, deletes, transforms, batches as one,
// and that nothing is served to a connection that is not signed in.
#include "support/cloud_fixture.h"

#include <gtest/gtest.h>

namespace lunvik::test {
namespace {

namespace json = boost::json;

class CloudDocuments : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        _client = connect();
        _me = signUpNew(_client, "docs");
        _path = "users/" + _me.uid;
    }

    json::object commitOk(json::array writes) {
        auto reply = _client.commit(uniqueBatchId(), std::move(writes));
        EXPECT_EQ(errorCode(reply), "") << toText(reply);
        return reply;
    }

    WsClient _client;
    Account _me;
    std::string _path;
};

TEST_F(CloudDocuments, MergedSetKeepsTheFieldsItDoesNotName) {
    commitOk({setWrite(_path, {{"a", 1}, {"b", "x"}})});
    commitOk({setWrite(_path, {{"b", "y"}, {"c", true}})});
    EXPECT_EQ(readData(_client, _path), (json::object{{"a", 1}, {"b", "y"}, {"c", true}}));
}

TEST_F(CloudDocuments, SetWithoutMergeReplacesTheWholeDocument) {
    commitOk({setWrite(_path, {{"a", 1}, {"b", 2}})});
    commitOk({setWrite(_path, {{"c", 3}}, false)});
    EXPECT_EQ(readData(_client, _path), (json::object{{"c", 3}}));
}

TEST_F(CloudDocuments, UpdateChangesAnExistingDocumentAndRefusesAMissingOne) {
    const auto missing = _client.commit(uniqueBatchId(), {updateWrite(_path, {{"a", 1}})});
    EXPECT_EQ(errorCode(missing), "not-found") << toText(missing);
    EXPECT_FALSE(readDocument(_client, _path).has_value()) << "a refused update must not create the document";

    commitOk({setWrite(_path, {{"a", 1}, {"b", 2}})});
    commitOk({updateWrite(_path, {{"b", 3}, {"c", nullptr}})});
    EXPECT_EQ(readData(_client, _path), (json::object{{"a", 1}, {"b", 3}, {"c", nullptr}}));
}

TEST_F(CloudDocuments, DeleteRemovesTheDocumentAndMayBeRepeated) {
    commitOk({setWrite(_path, {{"a", 1}})});
    commitOk({deleteWrite(_path)});
    EXPECT_FALSE(readDocument(_client, _path).has_value());
    commitOk({deleteWrite(_path)});
}

TEST_F(CloudDocuments, ServerTimestampBecomesTheCommitTime) {
    const auto first = commitOk({setWrite(_path, {{"createdAt", serverTimestamp()}})});
    const auto& result = resultOf(first);
    const auto doc = readDocument(_client, _path);
    ASSERT_TRUE(doc.has_value());
    const auto& stamp = doc->at("data").at("createdAt");
    ASSERT_TRUE(stamp.is_object()) << toText(stamp);
    EXPECT_EQ(stamp, result.at("time")) << "the stored time is the commit's time";
    const auto& parts = stamp.at("$ts").as_array();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_GT(parts[0].to_number<std::int64_t>(), 1'600'000'000);
    EXPECT_GE(parts[1].to_number<std::int64_t>(), 0);
    EXPECT_LT(parts[1].to_number<std::int64_t>(), 1'000'000'000);
    EXPECT_EQ(doc->at("seq").to_number<std::uint64_t>(), seqOf(first));

    // Later commits get later sequence numbers and times that do not go back.
    const auto second = commitOk({setWrite(_path, {{"createdAt", serverTimestamp()}})});
    EXPECT_GT(seqOf(second), seqOf(first));
    const auto& t1 = result.at("time").at("$ts").as_array();
    const auto& t2 = resultOf(second).at("time").at("$ts").as_array();
    EXPECT_GE(std::make_pair(t2[0].to_number<std::int64_t>(), t2[1].to_number<std::int64_t>()),
              std::make_pair(t1[0].to_number<std::int64_t>(), t1[1].to_number<std::int64_t>()));
}

TEST_F(CloudDocuments, ArrayUnionAndRemove) {
    struct Step {
        json::object fields;
        json::object expected;
    };
    const std::vector<Step> steps = {
        {{{"tags", arrayUnion({"a", "b"})}}, {{"tags", json::array{"a", "b"}}}},
        {{{"tags", arrayUnion({"b", "c", "c"})}}, {{"tags", json::array{"a", "b", "c"}}}},
        {{{"tags", arrayRemove({"a", "zzz"})}}, {{"tags", json::array{"b", "c"}}}},
        // 1 and 1.0 are one element.
        {{{"nums", arrayUnion({1, 2})}}, {{"tags", json::array{"b", "c"}}, {"nums", json::array{1, 2}}}},
        {{{"nums", arrayUnion({1.0, 3})}}, {{"tags", json::array{"b", "c"}}, {"nums", json::array{1, 2, 3}}}},
        {{{"nums", arrayRemove({2.0})}}, {{"tags", json::array{"b", "c"}}, {"nums", json::array{1, 3}}}},
        // A field that is not an array becomes one.
        {{{"word", "hello"}},
         {{"tags", json::array{"b", "c"}}, {"nums", json::array{1, 3}}, {"word", "hello"}}},
        {{{"word", arrayUnion({"x"})}},
         {{"tags", json::array{"b", "c"}}, {"nums", json::array{1, 3}}, {"word", json::array{"x"}}}},
        {{{"word", "again"}, {"tags", arrayRemove({"b"})}},
         {{"tags", json::array{"c"}}, {"nums", json::array{1, 3}}, {"word", "again"}}},
        {{{"word", arrayRemove({"again"})}},
         {{"tags", json::array{"c"}}, {"nums", json::array{1, 3}}, {"word", json::array{}}}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        commitOk({setWrite(_path, steps[i].fields)});
        EXPECT_EQ(readData(_client, _path), steps[i].expected) << "after step " << i;
    }
}

TEST_F(CloudDocuments, AllWritesOfABatchOrNone) {
    commitOk({setWrite(_path, {{"v", 1}})});
    const std::string message = "rooms/Genel/messages/" + newDocumentId();
    // The second write updates a missing document: the first must not stay applied.
    const auto refused = _client.commit(uniqueBatchId(), {setWrite(_path, {{"v", 2}, {"extra", true}}),
                                                          updateWrite(message, {{"text", "edited"}})});
    EXPECT_EQ(errorCode(refused), "not-found") << toText(refused);
    EXPECT_EQ(readData(_client, _path), (json::object{{"v", 1}}));

    // The same first write with a valid second one: both apply, with one sequence number.
    const auto accepted =
        commitOk({setWrite(_path, {{"v", 2}}), setWrite(message, messageFields(_me, "hi"), false)});
    const auto own = readDocument(_client, _path);
    const auto added = readDocument(_client, message);
    ASSERT_TRUE(own && added);
    EXPECT_EQ(own->at("data"), (json::object{{"v", 2}}));
    EXPECT_EQ(own->at("seq"), added->at("seq"));
    EXPECT_EQ(own->at("seq").to_number<std::uint64_t>(), seqOf(accepted));
}

TEST_F(CloudDocuments, NothingWithoutSigningIn) {
    commitOk({setWrite(_path, {{"v", 1}})});
    WsClient anonymous = connect();
    const auto commit = anonymous.commit(uniqueBatchId(), {setWrite(_path, {{"v", 2}})});
    EXPECT_EQ(errorCode(commit), "unauthenticated") << toText(commit);
    const auto listen = anonymous.call("listen", {{"target", 1}, {"query", {{"collection", "users"}}}});
    EXPECT_EQ(errorCode(listen), "unauthenticated") << toText(listen);
    anonymous.expectNoFrame(200ms);
    EXPECT_EQ(readData(_client, _path), (json::object{{"v", 1}}));
}

} // namespace
} // namespace lunvik::test
