// The database client against a real lunvik-cloud: the document contract, live queries with this
// client's pending writes, other clients' writes, and reconnects with writes in flight.
#include "cloud/layout.h"
#include "core/random_id.h"
#include "platform/services/cloud_client.h"
#include "platform/services/database_client.h"
#include "qt_support/task_wait.h"
#include "support/cloud_cluster.h"
#include "support/server_process.h"
#include "support/ws_client.h"

#include <QCoreApplication>
#include <cstdlib>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <regex>

namespace lunvik::services {
namespace {

using namespace std::chrono_literals;
using cloud::CloudException;
using cloud::QuerySnapshot;
using core::Array;
using core::Map;
using core::Value;
using test::await;
using test::finished;
using test::Outcome;
using test::settle;
using test::spinUntil;
using test::start;

// Accounts made through the client use this QString; the raw WebSocket client in the reconnect
// test signs up and in with the same text as a plain literal.
const QString kPassword = QStringLiteral("correct-horse-7");

// The failure's text, or "" when the call succeeded.
template <typename T> QString failureText(QCoro::Task<T> task) {
    // A CloudException is turned into text. Another kind of exception passes through and fails the
    // calling test, so "" can't hide an unexpected error.
    try {
        (void)await(std::move(task));
    } catch (const CloudException& e) {
        return e.text();
    }
    return {};
}

// ---- live query results as a screen keeps them ----

std::vector<core::Document> replay(std::vector<core::Document> list,
                                   const std::vector<core::Change>& changes) {
    // Changes are applied in order, and each index refers to the list as the changes before it
    // left it. A modified document is taken out at oldIndex and put back at newIndex, so newIndex
    // counts positions without it: in [a, b, c], b modified from 1 to 0 gives [a, c] and then [b,
    // a, c].
    for (const core::Change& c : changes) {
        if (c.type != core::ChangeType::Added) {
            // erase needs an existing element, so an index equal to the size is already out of
            // range. Stopping here avoids undefined behaviour and returns the list half updated,
            // which a later comparison with the real result can then show as different.
            if (c.oldIndex < 0 || c.oldIndex >= static_cast<int>(list.size())) {
                ADD_FAILURE() << "old index " << c.oldIndex << " outside a result of " << list.size();
                return list;
            }
            // This is EXPECT because GoogleTest's ASSERT macros return without a value and can't
            // be used in a function that returns a list.
            EXPECT_EQ(list[c.oldIndex].id, c.doc.id) << "a change names another document than its index";
            list.erase(list.begin() + c.oldIndex);
        }
        if (c.type != core::ChangeType::Removed) {
            // Here an index equal to the size is valid: it appends. With two documents in the
            // list, 2 puts the new one last and 3 is refused.
            if (c.newIndex < 0 || c.newIndex > static_cast<int>(list.size())) {
                ADD_FAILURE() << "new index " << c.newIndex << " outside a result of " << list.size();
                return list;
            }
            list.insert(list.begin() + c.newIndex, c.doc);
        }
    }
    return list;
}

// What one live query delivered, in order. results, snapshots and changes grow together, so the
// same index in the three belongs to the same delivery. A failed delivery adds to none of them and
// only raises deliveries and sets error; after one, deliveries is no longer equal to
// results.size().
struct Recorder {
    std::vector<std::vector<core::Document>> results;
    std::vector<std::vector<cloud::DocumentSnapshot>> snapshots; // the same results as the screens read them
    std::vector<std::vector<core::Change>> changes;
    // Starts empty, so the first delivery's changes must build the whole first result by
    // themselves. Comparing this list with last() proves that a screen which only applies changes
    // ends up with the same rows as one that reads the full result.
    std::vector<core::Document> replayed; // the previous result with each delivery's changes applied
    std::optional<CloudException> error;
    // Counts failures too, so a test can wait for a query that is refused in the same way as for
    // one that succeeds.
    int deliveries = 0;
    // Runs inside each delivery, to look at other state at that very moment.
    std::function<void()> during;
    // record() fills either this or window, depending on its windowed argument; the other keeps
    // its default value.
    cloud::Subscription subscription;
    cloud::WindowedSubscription window;

    // Needs at least one successful delivery, since back() on an empty vector is undefined. Tests
    // wait for the first delivery before they call it.
    [[nodiscard]] const std::vector<core::Document>& last() const { return results.back(); }
};

// Starts listening and returns the recorder at once, normally before anything has arrived. The
// recorder owns the subscription, so the callback holds the recorder weakly: a shared pointer
// there could form a cycle that keeps both alive after the test has let go.
std::shared_ptr<Recorder> record(cloud::DatabaseService& db, const core::Query& query,
                                 QObject* context = nullptr, bool windowed = false) {
    auto rec = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> weak = rec;
    auto onSnapshot = [weak](const QuerySnapshot& s) {
        auto r = weak.lock();
        if (!r) {
            return;
        }
        // The count goes up before during runs, while results still ends with the previous
        // delivery. A during hook therefore sees the new count next to the old results.
        ++r->deliveries;
        if (r->during) {
            r->during();
        }
        // A failure carries no result to store. Returning here keeps the last good result and the
        // replayed list as they were.
        if (s.error()) {
            r->error = *s.error();
            return;
        }
        r->results.push_back(s.rawDocuments());
        r->snapshots.push_back(s.docs());
        r->changes.push_back(s.rawChanges());
        r->replayed = replay(r->replayed, s.rawChanges());
    };
    if (windowed) {
        rec->window = db.listenWindowed(query, context, onSnapshot);
    } else {
        rec->subscription = db.listen(query, context, onSnapshot);
    }
    return rec;
}

// Tests for at least this many deliveries, not exactly this many, because several can arrive in
// one turn of the event loop. A test that needs an exact number lets things settle and then
// compares deliveries itself.
bool waitFor(const std::shared_ptr<Recorder>& rec, int deliveries) {
    return spinUntil([&] { return rec->deliveries >= deliveries; });
}

std::vector<std::string> ids(const std::vector<core::Document>& docs) {
    std::vector<std::string> out;
    for (const core::Document& d : docs) {
        out.push_back(d.id);
    }
    return out;
}

// The pointer leads into the vector that was passed in, so that vector must outlive it. The result
// is null when no document has the id; callers check it wherever absence is a possible outcome.
const core::Document* find(const std::vector<core::Document>& docs, const std::string& id) {
    auto it = std::find_if(docs.begin(), docs.end(), [&](const core::Document& d) { return d.id == id; });
    return it == docs.end() ? nullptr : &*it;
}

// Compares order, ids and field values, but not seq. The ASSERT on the ids leaves only this
// helper, not the calling test, and it also guards the loop: with equal id lists both vectors have
// the same length, so expected[i] exists.
void expectSameResults(const std::vector<core::Document>& actual,
                       const std::vector<core::Document>& expected) {
    ASSERT_EQ(ids(actual), ids(expected));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(*actual[i].data, *expected[i].data) << "document " << actual[i].id;
    }
}

core::Query queryOf(const core::Path& collection) {
    core::Query q;
    q.collection = collection;
    return q;
}

// The true asks for descending order. A message still waiting for the server's time sorts as the
// newest here, so a client's own unsent message is expected at index 0.
core::Query newestFirst(const QString& room) {
    core::Query q = queryOf(cloud::paths::messages(room));
    q.orderBy = core::OrderBy{"timestamp", true};
    return q;
}

// ---- the fixture: one server, clients that are signed-in users ----

// With LUNVIK_TEST_CLUSTER=1, two instances on PostgreSQL and NATS, the clients taking turns.
class DatabaseClientTest : public ::testing::Test {
public:
    // One server is started for the whole suite, so rooms and users written by one test are still
    // there in the next. Tests therefore compare with a size they measured first, use fresh
    // accounts, or tag their data; they don't expect an empty room.
    static void SetUpTestSuite() {
        try {
            const char* cluster = std::getenv("LUNVIK_TEST_CLUSTER");
            // The string_view makes this a comparison of text; comparing the two char pointers
            // directly would compare addresses. Values other than exactly "1" choose the single
            // server.
            if (cluster != nullptr && std::string_view(cluster) == "1") {
                test::ClusterOptions options;
                options.proxy = false;
                _cluster = std::make_unique<test::CloudCluster>(options);
            } else {
                _server = std::make_unique<test::ServerProcess>();
            }
        } catch (const std::exception& e) {
            // An exception is kept as text here so that SetUp can fail each test with the reason
            // the server didn't start.
            _startError = e.what();
        }
    }
    static void TearDownTestSuite() {
        _server.reset();
        _cluster.reset();
    }

protected:
    void SetUp() override { ASSERT_TRUE(_server || _cluster) << "the server did not start: " << _startError; }
    // The test body's locals, recorders and subscriptions among them, are already destroyed when
    // this runs, so the clients outlive the listeners made on them. They are closed before the
    // logs are printed.
    void TearDown() override {
        _clients.clear();
        if (HasFailure() && _cluster) {
            std::cerr << _cluster->logs();
        }
        if (HasFailure() && _server) {
            // Prints at most the last 4000 characters: a log of 4500 starts at 500. The size check
            // matters because the subtraction is unsigned; for a log of 100 it would wrap to a
            // huge offset and substr would throw.
            std::string log = _server->stderrText();
            std::cerr << "server log (end):\n"
                      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
        }
    }

    // In cluster mode each call moves on to the next instance, so two users made one after the
    // other land on different instances and their writes have to cross between them. The counter
    // is static, so which instance a test starts on depends on the tests run before it.
    static QUrl url() {
        const std::string address =
            _cluster ? _cluster->instance(_nextInstance++ % _cluster->size()).address() : _server->address();
        return QUrl(QString::fromStdString("ws://" + address + "/v1/ws"));
    }

    // A new account signed in on a client of its own.
    CloudClient& newUser(const std::string& prefix = "db") {
        // The client joins _clients only after sign-up has succeeded, so a failed sign-up leaves
        // no half-ready client behind. Because the vector holds pointers, the reference returned
        // stays valid when later calls make the vector grow.
        auto client = std::make_unique<CloudClient>(url());
        const QString email = QString::fromStdString(test::uniqueEmail(prefix));
        (void)await(client->auth().createUserWithEmailAndPassword(email, kPassword));
        _clients.push_back(std::move(client));
        return *_clients.back();
    }

    // Dereferences the current user without a check, so the client must be signed in. Clients from
    // newUser are.
    static cloud::SessionUser me(CloudClient& client) { return *client.auth().currentUser(); }
    static cloud::DocumentReference profile(CloudClient& client) {
        return client.database().doc(QStringLiteral("users/") + me(client).uid);
    }
    static cloud::Fields message(CloudClient& client, const QString& text) {
        return cloud::MessageDocument::create({{QStringLiteral("text"), text}}, me(client));
    }

    // The document as a fresh live query on its collection shows it; nullopt when absent.
    static std::optional<Map> read(CloudClient& client, const cloud::DocumentReference& ref) {
        // Listens on the parent collection and picks the document out of the first result. A
        // refused or missing result also returns nullopt but records a failure first, so a test
        // that expects nullopt for an absent document can't pass because the query broke.
        auto rec = record(client.database(), queryOf(ref.path().parent()));
        if (!waitFor(rec, 1)) {
            ADD_FAILURE() << "no result for " << ref.path().str();
            return std::nullopt;
        }
        if (rec->error) {
            ADD_FAILURE() << rec->error->text().toStdString();
            return std::nullopt;
        }
        const core::Document* doc = find(rec->last(), ref.path().last());
        // The map is copied because the recorder, and the document inside it, go away when this
        // function returns.
        return doc ? std::optional<Map>(*doc->data) : std::nullopt;
    }

    static inline std::unique_ptr<test::ServerProcess> _server;
    static inline std::unique_ptr<test::CloudCluster> _cluster;
    // Only cluster mode uses and advances this counter; with a single server the address is the
    // same each time.
    static inline std::size_t _nextInstance = 0;
    static inline std::string _startError;
    std::vector<std::unique_ptr<CloudClient>> _clients;
};

// ---- the document contract ----

TEST_F(DatabaseClientTest, MergedSetCreatesTheDocumentAndKeepsFieldsItDoesNotName) {
    CloudClient& a = newUser();
    const auto ref = profile(a);
    await(ref.set({{"email", Value("x@example.test")}, {"friends", Value(Array{Value("f1")})}}, {true}));
    await(ref.set({{"displayName", Value("Ada")}, {"email", Value("y@example.test")}}, {true}));
    EXPECT_EQ(read(a, ref), (Map{{"displayName", Value("Ada")},
                                 {"email", Value("y@example.test")},
                                 {"friends", Value(Array{Value("f1")})}}));

    // Without merge the document is replaced in full.
    await(ref.set({{"tokens", Value(Array{})}}));
    EXPECT_EQ(read(a, ref), (Map{{"tokens", Value(Array{})}}));
}

TEST_F(DatabaseClientTest, ACallbackThatThrowsGoesToTheUncaughtErrorHandlerAndTheQueryGoesOn) {
    std::vector<std::string> uncaught;
    cloud::setUncaughtErrorHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            uncaught.emplace_back(e.what());
        }
    });
    CloudClient& a = newUser("throws");
    int deliveries = 0;
    cloud::Subscription sub =
        a.database().listen(queryOf(profile(a).path().parent()), nullptr, [&](const QuerySnapshot&) {
            // The count is raised before the throw, so only the first delivery fails. If the
            // exception ended the subscription or escaped into the event loop, the second delivery
            // awaited below would not come.
            if (++deliveries == 1) {
                throw std::runtime_error("the screen failed");
            }
        });
    ASSERT_TRUE(spinUntil([&] { return deliveries == 1; }));
    (void)await(profile(a).set({{"x", Value(1)}}, cloud::SetOptions{true}));
    // At least two, because one write can show twice: as the local result and again when it is
    // confirmed.
    ASSERT_TRUE(spinUntil([&] { return deliveries >= 2; })) << "later results still come";
    cloud::setUncaughtErrorHandler({});
    EXPECT_EQ(uncaught, std::vector<std::string>{"the screen failed"});
}

TEST_F(DatabaseClientTest, UpdateOfAMissingDocumentFailsAndCreatesNothing) {
    CloudClient& a = newUser();
    const auto ref = profile(a);
    const QString text = failureText(ref.update({{"displayName", Value("Ada")}}));
    EXPECT_TRUE(text.startsWith(QStringLiteral("[lunvik_database/not-found] "))) << text.toStdString();
    EXPECT_EQ(read(a, ref), std::nullopt);

    await(ref.set({{"displayName", Value("Ada")}}, {true}));
    // The document exists now, so the same kind of call succeeds, and the field it doesn't name,
    // displayName, stays.
    await(ref.update({{"photoURL", Value("https://example.test/a.png")}}));
    EXPECT_EQ(read(a, ref),
              (Map{{"displayName", Value("Ada")}, {"photoURL", Value("https://example.test/a.png")}}));
}

TEST_F(DatabaseClientTest, DeleteRemovesTheDocumentAndDeletingAgainIsNoFailure) {
    CloudClient& a = newUser();
    const auto ref = profile(a);
    await(ref.set({{"displayName", Value("Ada")}}, {true}));
    await(ref.remove());
    EXPECT_EQ(read(a, ref), std::nullopt);
    // Needs no assertion: await rethrows a failure, and an exception leaving the test body fails
    // the test.
    await(ref.remove());
}

TEST_F(DatabaseClientTest, AddWritesTheWholeDocumentUnderATwentyCharacterId) {
    CloudClient& a = newUser();
    const auto room = a.database().collection(QStringLiteral("rooms/Oyun/messages"));
    const cloud::DocumentReference first = await(room.add(message(a, QStringLiteral("merhaba"))));
    const cloud::DocumentReference second = await(room.add(message(a, QStringLiteral("selam"))));
    for (const auto& ref : {first, second}) {
        // regex_match must match the whole string, so this checks the length as well as the
        // alphabet; nineteen or twenty-one characters would fail.
        EXPECT_TRUE(std::regex_match(ref.id().toStdString(), std::regex("[A-Za-z0-9]{20}")))
            << ref.id().toStdString();
    }
    EXPECT_NE(first.id(), second.id());
    const std::optional<Map> data = read(a, first);
    ASSERT_TRUE(data);
    // The nine are text, imageUrl, fileUrl, fileName, uid, user, photoURL, timestamp and seenBy.
    // Only text was given; create fills in the others, and those without a value are stored as
    // null instead of being left out.
    EXPECT_EQ(data->size(), 9u) << "every field, null ones included";
    EXPECT_EQ(*data->find("text"), Value("merhaba"));
    EXPECT_TRUE(data->find("imageUrl")->isNull());
    EXPECT_EQ(*data->find("uid"), Value(me(a).uid.toStdString()));
    EXPECT_EQ(*data->find("seenBy"), Value(Array{Value(me(a).uid.toStdString())}));
    EXPECT_NE(data->find("timestamp")->asTimestamp(), nullptr) << "the server's time once confirmed";
}

TEST_F(DatabaseClientTest, BatchTakesEffectTogetherOrNotAtAll) {
    CloudClient& a = newUser();
    CloudClient& b = newUser();
    auto& db = a.database();
    // The other user's profile is given a known name first, so that the refused batch below has a
    // value to leave untouched.
    await(profile(b).set({{"displayName", Value("Bob")}}, {true}));
    auto batch = db.batch();
    batch.set(profile(a), {{"displayName", Value("Ada")}}, {true});
    // One user writes into another's document here. The server accepts it because the write adds
    // the sender's own uid to pending; the batch further down shows that changing displayName in
    // the same document is refused.
    batch.set(profile(b), {{"pending", cloud::FieldValue::arrayUnion({Value(me(a).uid.toStdString())})}},
              {true});
    EXPECT_EQ(failureText(batch.commit()).toStdString(), "") << "a friend request: two merged sets";
    std::optional<Map> bData = read(a, profile(b));
    ASSERT_TRUE(bData);
    EXPECT_EQ(*bData->find("pending"), Value(Array{Value(me(a).uid.toStdString())}));

    // The second write touches a field of b that a may not: the first is not applied either.
    auto rec = record(db, queryOf(profile(a).path().parent()));
    ASSERT_TRUE(waitFor(rec, 1));
    auto refused = db.batch();
    refused.set(profile(a), {{"displayName", Value("Changed")}}, {true});
    refused.set(profile(b), {{"displayName", Value("Mallory")}}, {true});
    const QString text = failureText(refused.commit());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[lunvik_database/permission-denied] ")))
        << text.toStdString();
    const std::optional<Map> aData = read(a, profile(a));
    bData = read(a, profile(b));
    ASSERT_TRUE(aData && bData);
    EXPECT_EQ(*aData->find("displayName"), Value("Ada"));
    EXPECT_EQ(*bData->find("displayName"), Value("Bob"));
    // The live query showed the batch at once and took it back.
    ASSERT_TRUE(waitFor(rec, 3));
    EXPECT_EQ(*find(rec->results[1], me(a).uid.toStdString())->data->find("displayName"), Value("Changed"));
    expectSameResults(rec->last(), rec->results[0]);
}

TEST_F(DatabaseClientTest, FieldTransforms) {
    CloudClient& a = newUser();
    const auto ref = profile(a);
    struct Row {
        const char* name;
        Array before;
        core::FieldValue transform;
        Array after;
    };
    // The first row traced: from [a], the union takes b (missing, appended), a (present, skipped),
    // c (appended), and b again, which is now present and skipped, giving [a, b, c].
    const std::vector<Row> rows = {
        {"union appends what is missing, in order, once",
         {Value("a")},
         cloud::FieldValue::arrayUnion({Value("b"), Value("a"), Value("c"), Value("b")}),
         {Value("a"), Value("b"), Value("c")}},
        {"union treats 1 and 1.0 as the same element",
         {Value(1)},
         cloud::FieldValue::arrayUnion({Value(1.0)}),
         {Value(1)}},
        {"removal takes out every occurrence",
         {Value("a"), Value("b"), Value("a")},
         cloud::FieldValue::arrayRemove({Value("a")}),
         {Value("b")}},
        {"removal of what is absent keeps the rest",
         {Value("b")},
         cloud::FieldValue::arrayRemove({Value("z")}),
         {Value("b")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A merged set with a plain array replaces that field's value whole instead of joining it
        // to the old one. That gives each row its own starting list although the rows share one
        // document.
        await(ref.set({{"list", Value(row.before)}}, {true}));
        await(ref.set({{"list", row.transform}}, {true}));
        const std::optional<Map> data = read(a, ref);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data->find("list"), Value(row.after));
    }
    await(ref.set({{"createdAt", cloud::FieldValue::serverTimestamp()}}, {true}));
    const std::optional<Map> data = read(a, ref);
    ASSERT_TRUE(data);
    const Value* createdAt = data->find("createdAt");
    ASSERT_NE(createdAt, nullptr);
    ASSERT_NE(createdAt->asTimestamp(), nullptr);
    // The server chooses the exact time, so only a lower bound can be checked; a zero time would
    // fall below it.
    EXPECT_GT(createdAt->asTimestamp()->seconds, 1'600'000'000);
}

TEST_F(DatabaseClientTest, QueriesFilterByStringRangeOrderAndLimit) {
    // The users collection still holds the profiles of earlier tests, so a random tag in front of
    // each email keeps these queries to the four people created here.
    const std::string tag = "q" + core::randomHex(4);
    std::vector<std::pair<CloudClient*, std::string>> people;
    for (const char* name : {"ab", "abc", "abd", "b"}) {
        CloudClient& c = newUser();
        const std::string email = tag + "." + name + "@example.test";
        await(profile(c).set({{"email", Value(email)}}, {true}));
        people.emplace_back(&c, email);
    }
    auto emails = [](const std::vector<core::Document>& docs) {
        std::vector<std::string> out;
        for (const core::Document& d : docs) {
            out.push_back(*d.data->find("email")->asString());
        }
        return out;
    };
    cloud::DatabaseService& db = people[0].first->database();
    const std::string prefix = tag + ".ab";
    const auto users = db.collection(QStringLiteral("users"));
    // Prefix search as a string range. With the prefix ending in ".ab", the emails of ab, abc and
    // abd lie between the bounds. That of b does not: after the dot, 'b' is greater than the 'a'
    // of the upper bound.
    const auto range = users.whereGreaterOrEqual(QStringLiteral("email"), Value(prefix))
                           .whereLess(QStringLiteral("email"), Value(prefix + "\xEF\xA3\xBF")); // U+F8FF
    struct Row {
        const char* name;
        cloud::Query query;
        std::vector<std::string> expected;
    };
    // The people are 0 ab, 1 abc, 2 abd and 3 b. ab sorts before abc because its next character is
    // '@', which is less than 'c'. The limit cuts after sorting, so descending with a limit of 2
    // keeps abd and abc.
    const std::vector<Row> rows = {
        {"prefix",
         range.orderBy(QStringLiteral("email")),
         {people[0].second, people[1].second, people[2].second}},
        {"descending",
         range.orderBy(QStringLiteral("email"), true),
         {people[2].second, people[1].second, people[0].second}},
        {"limit",
         range.orderBy(QStringLiteral("email"), true).limit(2),
         {people[2].second, people[1].second}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto rec = record(db, row.query.query());
        ASSERT_TRUE(waitFor(rec, 1));
        ASSERT_FALSE(rec->error) << rec->error->text().toStdString();
        EXPECT_EQ(emails(rec->last()), row.expected);
    }
}

TEST_F(DatabaseClientTest, BadPathsAndWritesAreRefusedBeforeAnythingIsSent) {
    CloudClient& a = newUser();
    auto& db = a.database();
    // Wrapped in lambdas so that each call runs, and throws, inside the try block below. The cases
    // are a document path used as a collection, a collection path used as a document, an empty
    // segment, a ".." segment, an id containing a slash, and an empty collection name.
    const std::vector<std::function<void()>> calls = {
        [&] { (void)db.collection(QStringLiteral("users/abc")); },
        [&] { (void)db.doc(QStringLiteral("users")); },
        [&] { (void)db.collection(QStringLiteral("users//x/y")); },
        [&] { (void)db.collection(QStringLiteral("rooms/../messages")); },
        [&] { (void)db.collection(QStringLiteral("users")).doc(QStringLiteral("a/b")); },
        [&] { (void)db.doc(QStringLiteral("users/x")).collection(QString()); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            ADD_FAILURE() << "call " << i << " was accepted";
        } catch (const CloudException& e) {
            EXPECT_EQ(e.code(), QStringLiteral("invalid-argument")) << i;
            EXPECT_TRUE(e.text().startsWith(QStringLiteral("[lunvik_database/invalid-argument] "))) << i;
        }
    }
    auto rec = record(db, queryOf(profile(a).path().parent()));
    ASSERT_TRUE(waitFor(rec, 1));
    // The argument is evaluated before failureText enters its try block, so this refusal has to
    // arrive through the task. If set itself threw, the exception would leave the test body.
    const QString text = failureText(profile(a).set({{"a.b", Value(1)}}, {true}));
    EXPECT_TRUE(text.startsWith(QStringLiteral("[lunvik_database/invalid-argument] "))) << text.toStdString();
    // Gives a wrongly queued local result time to arrive; without the wait, the count below would
    // be 1 simply because nothing had been delivered yet.
    settle(100ms);
    EXPECT_EQ(rec->deliveries, 1) << "a refused write never shows";
}

// ---- live queries ----

TEST_F(DatabaseClientTest, LiveQueryStartsWithThePresentStateAndFollowsEachChange) {
    CloudClient& a = newUser();
    auto& db = a.database();
    const auto room = db.collection(QStringLiteral("rooms/Arkadaşlar/messages"));
    const auto existing = await(room.add(message(a, QStringLiteral("önce"))));

    QObject context;
    std::vector<std::vector<std::string>> seen;
    std::vector<cloud::DocumentReference> refs;
    std::vector<std::vector<core::ChangeType>> kinds;
    // Declared after the context and the vectors its callback writes to, so it is destroyed before
    // them.
    cloud::Subscription sub =
        room.orderBy(QStringLiteral("timestamp"), true).snapshots(&context, [&](const QuerySnapshot& s) {
            // An ASSERT inside the lambda returns from the callback only. The test goes on, marked
            // as failed, and the wait on seen shows that this result was not recorded.
            ASSERT_FALSE(s.error());
            std::vector<std::string> texts;
            for (const cloud::DocumentSnapshot& d : s.docs()) {
                texts.push_back(*d.get("text")->asString());
            }
            seen.push_back(texts);
            std::vector<core::ChangeType> k;
            for (const cloud::DocumentChange& c : s.changes()) {
                k.push_back(c.type);
            }
            kinds.push_back(k);
            // An empty result adds nothing to refs, so refs and seen need not have the same
            // length. The test uses only refs.at(0), the newest document of the first result that
            // had one.
            if (!s.empty()) {
                refs.push_back(s.at(0).reference());
            }
        });
    ASSERT_TRUE(spinUntil([&] { return !seen.empty(); }));
    ASSERT_FALSE(seen[0].empty());
    EXPECT_EQ(refs.at(0), existing) << "the newest is the one just written";
    EXPECT_TRUE(
        std::all_of(kinds[0].begin(), kinds[0].end(), [](auto t) { return t == core::ChangeType::Added; }));

    // A reference from a result writes to its document.
    await(refs.at(0).update({{"text", Value("düzeltildi")}}));
    // Waits for the new text, not for a number of results, because the change may show from the
    // local write before the server has confirmed it.
    ASSERT_TRUE(spinUntil([&] { return !seen.back().empty() && seen.back()[0] == "düzeltildi"; }));
    EXPECT_EQ(kinds.back(), std::vector<core::ChangeType>{core::ChangeType::Modified});

    const std::size_t before = seen.size();
    await(refs.at(0).remove());
    ASSERT_TRUE(spinUntil([&] { return seen.size() > before; }));
    EXPECT_EQ(kinds.back(), std::vector<core::ChangeType>{core::ChangeType::Removed});
    // before is the number of results seen ahead of the removal, so before - 1 is the index of the
    // last one that still had the message.
    EXPECT_EQ(seen.back().size(), seen[before - 1].size() - 1);
}

TEST_F(DatabaseClientTest, OwnMessageShowsAtOnceAsNewestThenWithTheServersTime) {
    CloudClient& a = newUser();
    const QString roomId = QStringLiteral("Genel");
    const auto room = a.database().collection(QStringLiteral("rooms/Genel/messages"));
    (void)await(room.add(message(a, QStringLiteral("bir"))));
    (void)await(room.add(message(a, QStringLiteral("iki"))));

    auto rec = record(a.database(), newestFirst(roomId));
    ASSERT_TRUE(waitFor(rec, 1));
    // The room is shared with other tests, so its size is measured here and the later checks are
    // relative to it.
    const std::size_t before = rec->last().size();

    cloud::DocumentReference ref = room.doc();
    std::shared_ptr<Outcome<void>> sending;
    std::vector<bool> answered;
    // Set after the first delivery, so answered[0] belongs to the second, the local result. The
    // hook reads sending when it runs; deliveries are queued, so sending has been assigned by
    // then.
    rec->during = [&] { answered.push_back(sending->done); };
    sending = start(ref.set(message(a, QStringLiteral("üç"))));
    ASSERT_TRUE(waitFor(rec, 2));
    EXPECT_EQ(answered.at(0), false) << "shown before the server answered";
    ASSERT_EQ(rec->results[1].size(), before + 1);
    const core::Document& pending = rec->results[1][0];
    EXPECT_EQ(pending.id, ref.path().last()) << "the newest, above every confirmed message";
    // A seq of 0 marks a document that exists only as a local write. It becomes greater than 0
    // once the server has confirmed it, as checked below.
    EXPECT_EQ(pending.seq, 0u);
    EXPECT_EQ(pending.data->find("timestamp")->type(), core::ValueType::PendingTimestamp)
        << "the order knows it is pending";
    // The same result through the screens' interface: the raw document keeps the pending type,
    // which the ordering needs, while the snapshot turns it into null.
    const cloud::DocumentSnapshot& read = rec->snapshots[1][0];
    ASSERT_NE(read.get("timestamp"), nullptr);
    EXPECT_TRUE(read.get("timestamp")->isNull()) << "a time the server has not set reads as null";
    EXPECT_TRUE(read.data().find("timestamp")->isNull());
    EXPECT_EQ(rec->changes[1].size(), 1u);

    finished(sending);
    ASSERT_TRUE(waitFor(rec, 3));
    // The three deliveries are the first result, the local write and its confirmation. The wait
    // lets a fourth one show up, since the check below is for exactly three.
    settle();
    EXPECT_EQ(rec->deliveries, 3) << "confirmation is one result; bookkeeping shows nothing";
    const core::Document* confirmed = find(rec->last(), ref.path().last());
    ASSERT_NE(confirmed, nullptr);
    EXPECT_NE(confirmed->data->find("timestamp")->asTimestamp(), nullptr);
    EXPECT_GT(confirmed->seq, 0u);
    ASSERT_EQ(rec->changes.back().size(), 1u);
    EXPECT_EQ(rec->changes.back()[0].type, core::ChangeType::Modified);
    expectSameResults(rec->replayed, rec->last());
}

TEST_F(DatabaseClientTest, RefusedWriteIsRolledBackAndItsCallFails) {
    CloudClient& a = newUser();
    auto rec = record(a.database(), newestFirst(QStringLiteral("Genel")));
    ASSERT_TRUE(waitFor(rec, 1));
    const std::vector<core::Document> before = rec->last();

    cloud::Fields forged = message(a, QStringLiteral("sahte"));
    // Changes only the uid and leaves the rest a valid message, so the refusal can come from
    // nothing but the sender check. The client doesn't refuse it itself, which is why the message
    // shows locally first.
    for (auto& [name, value] : forged) {
        if (name == "uid") {
            value = Value("somebody-else");
        }
    }
    std::shared_ptr<Outcome<cloud::DocumentReference>> sending;
    std::vector<bool> answered;
    rec->during = [&] { answered.push_back(sending->done); };
    sending = start(a.database().collection(QStringLiteral("rooms/Genel/messages")).add(forged));
    ASSERT_TRUE(waitFor(rec, 2));
    EXPECT_EQ(answered.at(0), false);
    EXPECT_EQ(rec->results[1].size(), before.size() + 1) << "shown until the server refuses";
    ASSERT_TRUE(spinUntil([&] { return sending->done; }));
    // Must stop the test when there is no error, because rethrow_exception with a null pointer is
    // undefined.
    ASSERT_TRUE(sending->error);
    try {
        std::rethrow_exception(sending->error);
    } catch (const CloudException& e) {
        EXPECT_EQ(e.text(),
                  QStringLiteral("[lunvik_database/permission-denied] A message's uid must be yours."));
    }
    // The failed call and the rollback are waited for separately, so the test doesn't depend on
    // which of the two comes first.
    ASSERT_TRUE(waitFor(rec, 3));
    expectSameResults(rec->last(), before);
    EXPECT_EQ(rec->changes.back().size(), 1u);
    EXPECT_EQ(rec->changes.back()[0].type, core::ChangeType::Removed);
}

TEST_F(DatabaseClientTest, OtherClientSeesTheWriteOnceTheServerHasIt) {
    CloudClient& a = newUser();
    CloudClient& b = newUser();
    auto seenByB = record(b.database(), newestFirst(QStringLiteral("Oyun")));
    ASSERT_TRUE(waitFor(seenByB, 1));
    const auto ref =
        await(a.database().collection(QStringLiteral("rooms/Oyun/messages")).add(message(a, "naber")));
    ASSERT_TRUE(spinUntil([&] { return find(seenByB->last(), ref.path().last()) != nullptr; }));
    // Goes through each result B has received so far, not just the last, so a pending time that
    // showed briefly and was then replaced would be caught too.
    for (const auto& result : seenByB->results) {
        if (const core::Document* d = find(result, ref.path().last())) {
            EXPECT_NE(d->data->find("timestamp")->asTimestamp(), nullptr)
                << "never a pending time for others";
        }
    }
    EXPECT_EQ(seenByB->last()[0].id, ref.path().last());

    // B marks it seen; A's query follows.
    auto seenByA = record(a.database(), newestFirst(QStringLiteral("Oyun")));
    ASSERT_TRUE(waitFor(seenByA, 1));
    // Taken before B's update, so the wait that follows is for a delivery caused after this point.
    const int deliveries = seenByA->deliveries;
    await(b.database()
              .doc(QString::fromStdString(ref.path().str()))
              .update({{"seenBy", cloud::FieldValue::arrayUnion({Value(me(b).uid.toStdString())})}}));
    ASSERT_TRUE(spinUntil([&] { return seenByA->deliveries > deliveries; }));
    // Two entries: the sender's uid, which the message was created with, and the one B has just
    // added.
    EXPECT_EQ(find(seenByA->last(), ref.path().last())->data->find("seenBy")->asArray()->size(), 2u);
}

TEST_F(DatabaseClientTest, EachListenOfTheSameQueryHasItsOwnResults) {
    CloudClient& a = newUser();
    const core::Query query = newestFirst(QStringLiteral("Arkadaşlar"));
    auto first = record(a.database(), query);
    auto second = record(a.database(), query);
    ASSERT_TRUE(waitFor(first, 1));
    ASSERT_TRUE(waitFor(second, 1));
    expectSameResults(first->last(), second->last());

    second->subscription.cancel();
    (void)await(a.database().collection(QStringLiteral("rooms/Arkadaşlar/messages")).add(message(a, "x")));
    // The three are the first result, the local write and the confirmation. Waiting for all of
    // them shows that the cancelled listener had the chance to receive two more and still has one.
    ASSERT_TRUE(spinUntil([&] { return first->deliveries >= 3; }));
    settle(100ms);
    EXPECT_EQ(second->deliveries, 1);
    // The cancelled recorder keeps its old result, which is therefore one message shorter.
    EXPECT_EQ(first->last().size(), second->last().size() + 1);
}

TEST_F(DatabaseClientTest, NoDeliveryAfterTheSubscriptionOrTheContextIsGone) {
    CloudClient& a = newUser();
    auto dropped = record(a.database(), newestFirst(QStringLiteral("Genel")));
    auto context = std::make_unique<QObject>();
    auto withContext = record(a.database(), newestFirst(QStringLiteral("Genel")), context.get());
    ASSERT_TRUE(waitFor(dropped, 1));
    ASSERT_TRUE(waitFor(withContext, 1));

    // The local result is queued at once; both go before it runs.
    auto sending =
        start(a.database().collection(QStringLiteral("rooms/Genel/messages")).add(message(a, "y")));
    dropped->subscription.cancel();
    context.reset();
    finished(sending);
    settle();
    // Both recorders are still alive here, so their callbacks would have counted a delivery. The
    // count stays at 1 because cancelling, or destroying the context, stopped the delivery, and
    // not because the weak pointer had expired.
    EXPECT_EQ(dropped->deliveries, 1);
    EXPECT_EQ(withContext->deliveries, 1);
}

TEST_F(DatabaseClientTest, ResultDoesNotChangeUnderACallbackThatWrites) {
    CloudClient& a = newUser();
    const auto room = a.database().collection(QStringLiteral("rooms/Oyun/messages"));
    (void)await(room.add(message(a, "önce")));
    std::vector<std::pair<std::size_t, std::size_t>> sizes; // before and after writing, per delivery
    std::vector<std::shared_ptr<Outcome<cloud::DocumentReference>>> sends;
    cloud::Subscription sub =
        room.orderBy(QStringLiteral("timestamp"), true).snapshots(nullptr, [&](const QuerySnapshot& s) {
            const std::size_t before = s.size();
            // Only the first delivery writes. If each one did, every new result would cause
            // another write and the test would have no end state to check.
            if (sizes.empty()) {
                // Writing while the result is being read, as a screen
                // marking rows seen does.
                for (const core::Document& d : s.rawDocuments()) {
                    (void)d;
                    // One write is enough, hence the break. The message added before listening
                    // guarantees that the loop body runs at least once.
                    sends.push_back(start(room.add(message(a, "içeriden"))));
                    break;
                }
            }
            // s.size() is read again after the write on purpose: the two numbers differ if a local
            // write changes the snapshot in place.
            sizes.emplace_back(before, s.size());
        });
    ASSERT_TRUE(spinUntil([&] { return sizes.size() >= 2; }));
    EXPECT_EQ(sizes[0].first, sizes[0].second) << "the result changed under the callback";
    EXPECT_EQ(sizes[1].first, sizes[0].first + 1) << "the write shows in the next result";
    ASSERT_EQ(sends.size(), 1u);
    (void)finished(sends[0]);
}

TEST_F(DatabaseClientTest, FailedQueryDeliversItsFailureOnce) {
    CloudClient& a = newUser();
    core::Query tooMany = queryOf(core::Path::parse("users"));
    tooMany.limit = 0;
    struct Row {
        const char* name;
        core::Query query;
        QString prefix;
    };
    const std::vector<Row> rows = {
        {"not listable", queryOf(core::Path::parse("rooms")),
         QStringLiteral("[lunvik_database/permission-denied] ")},
        {"bad limit", tooMany, QStringLiteral("[lunvik_database/invalid-argument] ")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto rec = record(a.database(), row.query);
        ASSERT_TRUE(waitFor(rec, 1));
        ASSERT_TRUE(rec->error);
        EXPECT_TRUE(rec->error->text().startsWith(row.prefix)) << rec->error->text().toStdString();
        // The wait leaves time for a retry or a second failure to be delivered before the count is
        // checked.
        settle(100ms);
        EXPECT_EQ(rec->deliveries, 1);
    }
}

// ---- reconnects: a server of its own, killed and restarted ----

class DatabaseClientReconnectTest : public ::testing::Test {
protected:
    // Each test starts its own server because these tests kill it; a shared one would take the
    // connections and the data away from the tests that follow.
    void SetUp() override {
        test::ServerOptions options;
        options.extraArgs = {"--account-bytes-per-second", "0"}; // long rooms are seeded at once
        _server = std::make_unique<test::ServerProcess>(options);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::string log = _server->stderrText();
            std::cerr << "server log (end):\n"
                      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
        }
    }
    // Built from the server's present address at each call. Clients keep the URL they were made
    // with, so they can reconnect only if a restart comes back on the same port, which two of the
    // tests assert.
    QUrl url() const { return QUrl(QString::fromStdString("ws://" + _server->address() + "/v1/ws")); }

    std::unique_ptr<test::ServerProcess> _server;
};

TEST_F(DatabaseClientReconnectTest, ListenersResumeCompleteAndBatchesInFlightApplyOnce) {
    CloudClient a(url());
    (void)await(
        a.auth().createUserWithEmailAndPassword(QString::fromStdString(test::uniqueEmail("rc")), kPassword));
    const cloud::SessionUser user = *a.auth().currentUser();
    auto& db = a.database();
    const auto room = db.collection(QStringLiteral("rooms/Genel/messages"));
    // The user's own profile, whose log field collects one mark per round. It is written in the
    // same batch as the message, so the test can check both halves of a batch after a restart.
    const auto counter = db.doc(QStringLiteral("users/") + user.uid);
    const cloud::Fields fields =
        cloud::MessageDocument::create({{QStringLiteral("text"), QStringLiteral("0")}}, user);
    (void)await(room.add(fields));

    // Another account that writes while the first is away.
    test::WsClient other;
    other.connect(_server->host(), _server->port());
    const test::Account otherAccount = other.signUp(test::uniqueEmail("rc-other"), "correct-horse-7");
    // The raw client has no MessageDocument, so the same nine fields are spelled out here, with
    // the sender fields taken from the other account.
    auto otherMessage = [&](const std::string& id, const std::string& text) {
        boost::json::object f;
        f["text"] = text;
        f["imageUrl"] = nullptr;
        f["fileUrl"] = nullptr;
        f["fileName"] = nullptr;
        f["uid"] = otherAccount.uid;
        f["user"] = otherAccount.email;
        f["photoURL"] = nullptr;
        f["timestamp"] = test::serverTimestamp();
        f["seenBy"] = boost::json::array{boost::json::value(otherAccount.uid)};
        return test::setWrite("rooms/Genel/messages/" + id, f, false);
    };
    // Written before the listener starts, so it is part of the first result. Its removal during
    // the restart must then reach the resumed listener, which would otherwise keep showing a
    // message that no longer exists.
    const std::string doomed = core::newDocumentId();
    ASSERT_EQ(test::errorCode(other.commit(test::uniqueBatchId(), {otherMessage(doomed, "gidecek")})), "");

    auto rec = record(db, newestFirst(QStringLiteral("Genel")));
    ASSERT_TRUE(waitFor(rec, 1));

    // Two rounds: the batch killed before it left, and after its local result was shown.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string mark = "mark-" + std::to_string(round) + "-" + core::randomHex(4);
        const cloud::DocumentReference ref = room.doc();
        auto batch = db.batch();
        batch.set(ref, cloud::MessageDocument::create(
                           {{QStringLiteral("text"), QString::fromStdString(mark)}}, user));
        batch.set(counter, {{"log", cloud::FieldValue::arrayUnion({Value(mark)})}}, {true});
        // No delivery of this listener is a failure, so the count equals results.size(). That
        // makes it the index of the first result of this round, used further down.
        const int shown = rec->deliveries;
        auto sending = start(batch.commit());
        // In round 1 the event loop runs until the local result has been delivered. In round 0 the
        // server is killed right after the commit is started.
        if (round == 1) {
            ASSERT_TRUE(waitFor(rec, shown + 1));
        }
        _server->kill9();
        _server->restart();
        ASSERT_EQ(_server->address(), url().host().toStdString() + ":" + std::to_string(url().port()))
            << "restarted on another port";

        // While the first client is still away: another message, and one removed.
        test::WsClient writer;
        writer.connect(_server->host(), _server->port());
        (void)writer.signIn(otherAccount.email, "correct-horse-7");
        boost::json::array writes{otherMessage(core::newDocumentId(), "arada " + mark)};
        if (round == 0) {
            writes.push_back(test::deleteWrite("rooms/Genel/messages/" + doomed));
        }
        ASSERT_EQ(test::errorCode(writer.commit(test::uniqueBatchId(), writes)), "");

        // Ends only when the interrupted commit has been answered, so from here on the batch is
        // known to have been sent again after the reconnect and accepted.
        finished(sending);
        // The listener's result matches a fresh listen's, and what the screen built from changes.
        auto fresh = record(db, newestFirst(QStringLiteral("Genel")));
        ASSERT_TRUE(waitFor(fresh, 1));
        // Equal ids alone are not enough: the listener's own message can already be in the right
        // place while its time is still pending. The data comparison below needs the confirmed
        // times as well.
        ASSERT_TRUE(spinUntil([&] {
            return ids(rec->last()) == ids(fresh->last()) &&
                   std::none_of(rec->last().begin(), rec->last().end(), [](const core::Document& d) {
                       return d.data->find("timestamp")->type() == core::ValueType::PendingTimestamp;
                   });
        })) << "the resumed listener never caught up";
        expectSameResults(rec->last(), fresh->last());
        expectSameResults(rec->replayed, rec->last());
        EXPECT_NE(find(rec->last(), ref.path().last()), nullptr);
        // Once shown, the batch never flickers out while it is resent and confirmed.
        auto firstShown = std::find_if(rec->results.begin() + shown, rec->results.end(),
                                       [&](const auto& r) { return find(r, ref.path().last()) != nullptr; });
        EXPECT_TRUE(std::all_of(firstShown, rec->results.end(),
                                [&](const auto& r) { return find(r, ref.path().last()) != nullptr; }));
        EXPECT_EQ(find(rec->last(), doomed), nullptr);

        // This fixture has no read helper, so the lambda does the same: a fresh listen, then a
        // copy of the one document, or nullopt when either is missing.
        const std::optional<Map> profileData = [&]() -> std::optional<Map> {
            auto users = record(db, queryOf(core::Path::parse("users")));
            if (!waitFor(users, 1)) {
                return std::nullopt;
            }
            const core::Document* d = find(users->last(), user.uid.toStdString());
            return d ? std::optional<Map>(*d->data) : std::nullopt;
        }();
        ASSERT_TRUE(profileData);
        const Array& log = *profileData->find("log")->asArray();
        EXPECT_EQ(std::count(log.begin(), log.end(), Value(mark)), 1);
        // Expects 1 entry in round 0 and 2 in round 1, so the second round also proves that the
        // first mark survived another kill.
        EXPECT_EQ(log.size(), static_cast<std::size_t>(round + 1));
    }
    // 1 + 2 of our own, and of the other's: one removed, two added.
    EXPECT_EQ(rec->last().size(), 5u);
}

TEST_F(DatabaseClientReconnectTest, ClientGoneWithACommitInFlightEndsTheCall) {
    auto a = std::make_unique<CloudClient>(url());
    (void)await(a->auth().createUserWithEmailAndPassword(QString::fromStdString(test::uniqueEmail("gone")),
                                                         kPassword));
    // Copied while the client still exists. The server is then killed and not restarted, so no
    // answer to the write can arrive.
    const QString uid = a->auth().currentUser()->uid;
    _server->kill9();
    auto sending =
        start(a->database().doc(QStringLiteral("users/") + uid).set({{"displayName", Value("x")}}, {true}));
    settle(100ms);
    EXPECT_FALSE(sending->done) << "kept for the next connection";
    // Destroying the client is the event under test: the commit was waiting for a connection that
    // can no longer be made, and the call has to end with an error.
    a.reset();
    ASSERT_TRUE(spinUntil([&] { return sending->done; })) << "the caller must not wait forever";
    ASSERT_TRUE(sending->error);
    try {
        std::rethrow_exception(sending->error);
    } catch (const CloudException& e) {
        EXPECT_TRUE(e.text().startsWith(QStringLiteral("[lunvik_database/unavailable] ")))
            << e.text().toStdString();
    }
}

// A long room's full result comes from the server in parts: the screen still gets one complete
// first result, and after a restart one complete result again.
TEST_F(DatabaseClientReconnectTest, ALongRoomArrivesAsOneCompleteResult) {
    CloudClient a(url());
    (void)await(a.auth().createUserWithEmailAndPassword(QString::fromStdString(test::uniqueEmail("long")),
                                                        kPassword));
    const cloud::SessionUser user = *a.auth().currentUser();
    auto& db = a.database();
    const auto room = db.collection(QStringLiteral("rooms/Genel/messages"));
    // Must be a multiple of 500, since the inner loop always fills a whole batch: 11000 makes 22
    // batches, whereas 11200 would write 11500 messages and break the size checks below.
    constexpr int kMessages = 11000;
    for (int sent = 0; sent < kMessages;) {
        cloud::WriteBatch batch = db.batch();
        for (int i = 0; i < 500; ++i, ++sent) {
            batch.set(room.doc(), cloud::MessageDocument::create(
                                      {{QStringLiteral("text"), QString::number(sent)}}, user));
        }
        await(batch.commit());
    }

    CloudClient b(url());
    (void)await(b.auth().createUserWithEmailAndPassword(QString::fromStdString(test::uniqueEmail("reader")),
                                                        kPassword));
    // Read by a second client that wrote nothing, so the whole room has to come from the server
    // and nothing from local writes.
    auto rec = record(b.database(), newestFirst(QStringLiteral("Genel")));
    ASSERT_TRUE(waitFor(rec, 1));
    settle(200ms);
    ASSERT_EQ(rec->deliveries, 1) << "the parts make one result";
    ASSERT_EQ(rec->last().size(), static_cast<std::size_t>(kMessages));
    // As many changes as messages: the first result is described entirely by added documents.
    EXPECT_EQ(rec->changes[0].size(), static_cast<std::size_t>(kMessages));
    expectSameResults(rec->replayed, rec->last());

    _server->kill9();
    _server->restart();
    ASSERT_EQ(url(), QUrl(QString::fromStdString("ws://" + _server->address() + "/v1/ws")));
    // Written by the first client, which has to reconnect too. The new message gives the reader a
    // size, 11001, that it can reach only after the restart.
    const auto more = await(
        room.add(cloud::MessageDocument::create({{QStringLiteral("text"), QStringLiteral("sonra")}}, user)));
    // Allows 30 seconds because both clients must reconnect and a result of this size must arrive
    // again. The replay check below then covers the changes across the restart, where a repeated
    // full result reported as added rows would leave duplicates.
    ASSERT_TRUE(spinUntil([&] { return !rec->results.empty() && rec->last().size() == kMessages + 1; }, 30s));
    EXPECT_EQ(rec->last().front().id, more.path().last());
    expectSameResults(rec->replayed, rec->last());
}

// A new account on `writer` that writes 250 messages into "Oyun" in one batch.
cloud::SessionUser writeRoomOf250(CloudClient& writer) {
    (void)await(writer.auth().createUserWithEmailAndPassword(
        QString::fromStdString(test::uniqueEmail("many")), kPassword));
    const cloud::SessionUser user = *writer.auth().currentUser();
    const auto room = writer.database().collection(QStringLiteral("rooms/Oyun/messages"));
    cloud::WriteBatch batch = writer.database().batch();
    // One batch gives the 250 messages the same server timestamp, so their order among themselves
    // comes from their ids and not from the order of this loop.
    for (int i = 0; i < 250; ++i) {
        batch.set(room.doc(),
                  cloud::MessageDocument::create({{QStringLiteral("text"), QString::number(i)}}, user));
    }
    await(batch.commit());
    return user;
}

// A new account on `reader` holding the room newest first, a window at a time.
std::shared_ptr<Recorder> windowOnTheRoom(CloudClient& reader) {
    (void)await(reader.auth().createUserWithEmailAndPassword(
        QString::fromStdString(test::uniqueEmail("scroll")), kPassword));
    return record(reader.database(), newestFirst(QStringLiteral("Oyun")), nullptr, true);
}

// A window of a room: the newest page, then older ones as asked, a new message at the newest end;
// after a restart the pages it held come back before the screen sees the result again, and the
// window goes on to the room's first message.
TEST_F(DatabaseClientReconnectTest, AWindowGrowsByPagesAndComesBackWholeAfterARestart) {
    CloudClient a(url());
    const cloud::SessionUser user = writeRoomOf250(a);
    const auto room = a.database().collection(QStringLiteral("rooms/Oyun/messages"));
    CloudClient b(url());
    auto rec = windowOnTheRoom(b);
    ASSERT_TRUE(waitFor(rec, 1));
    // A page is 100 messages, so the 250 in the room load as 100, 200 and 250. With the message
    // added below, the sizes seen are 100, 200, 201 and at last 251.
    EXPECT_EQ(rec->last().size(), 100u);
    EXPECT_TRUE(rec->window.hasOlder());
    EXPECT_TRUE(await(rec->window.loadOlder()));
    // The size is waited for separately, as the larger result reaches the recorder through a
    // delivery of its own and not through loadOlder's return value.
    ASSERT_TRUE(spinUntil([&] { return rec->last().size() == 200; }));
    expectSameResults(rec->replayed, rec->last());

    const auto fresh = await(
        room.add(cloud::MessageDocument::create({{QStringLiteral("text"), QStringLiteral("yeni")}}, user)));
    ASSERT_TRUE(spinUntil([&] { return rec->last().size() == 201; }));
    EXPECT_EQ(rec->last().front().id, fresh.path().last());

    // Index of the first result delivered after the restart. From there on each result must hold
    // the two loaded pages and the new message, 201 in all; a result of just the newest page would
    // make the screen jump.
    const std::size_t before = rec->results.size();
    _server->kill9();
    _server->restart();
    ASSERT_TRUE(spinUntil([&] { return rec->results.size() > before; }, 30s));
    for (std::size_t i = before; i < rec->results.size(); ++i) {
        EXPECT_GE(rec->results[i].size(), 201u) << "the window shrank after the restart";
    }
    expectSameResults(rec->replayed, rec->last());

    // hasOlder turns false once the first message of the room is loaded, which ends the loop. A
    // further loadOlder then returns false instead of failing.
    while (rec->window.hasOlder()) {
        (void)await(rec->window.loadOlder());
    }
    ASSERT_TRUE(spinUntil([&] { return rec->last().size() == 251; }));
    expectSameResults(rec->replayed, rec->last());
    EXPECT_FALSE(await(rec->window.loadOlder())) << "past the room's first message";
}

// A window that lets go of its older pages holds the newest page again; an edit made meanwhile to a
// message it let go shows when that page loads again, and the changes add up to each result.
TEST_F(DatabaseClientReconnectTest, AWindowLetsGoOfItsOlderPagesAndReadsThemFreshAgain) {
    CloudClient a(url());
    const cloud::SessionUser user = writeRoomOf250(a);
    const auto room = a.database().collection(QStringLiteral("rooms/Oyun/messages"));
    CloudClient b(url());
    auto rec = windowOnTheRoom(b);
    ASSERT_TRUE(waitFor(rec, 1));
    EXPECT_TRUE(await(rec->window.loadOlder()));
    ASSERT_TRUE(spinUntil([&] { return rec->last().size() == 200; }));
    // A copy of the newest page taken from the 200 loaded messages. After the older page is
    // dropped, the result must be exactly these 100 in the same order.
    const std::vector<core::Document> newest(rec->last().begin(), rec->last().begin() + 100);
    // One of the second page (one batch wrote them all: the order within its timestamp is the ids').
    const cloud::DocumentReference older = room.doc(QString::fromStdString(rec->last()[150].id));

    ASSERT_TRUE(rec->window.dropOlder());
    EXPECT_FALSE(rec->window.dropOlder()) << "a second while the first is on its way";
    ASSERT_TRUE(spinUntil([&] { return rec->last().size() == 100; }));
    expectSameResults(rec->last(), newest);
    expectSameResults(rec->replayed, rec->last());
    EXPECT_TRUE(rec->window.hasOlder());

    // That message is in no page the window holds: its edit reaches nobody until it loads.
    const int deliveries = rec->deliveries;
    await(older.update({{"text", Value("düzeltildi")}}));
    const auto fresh = await(
        room.add(cloud::MessageDocument::create({{QStringLiteral("text"), QStringLiteral("yeni")}}, user)));
    ASSERT_TRUE(spinUntil([&] { return rec->last().size() == 101; }));
    EXPECT_EQ(rec->last().front().id, fresh.path().last());
    EXPECT_EQ(rec->deliveries, deliveries + 1) << "the edit of an unloaded message was delivered";

    while (rec->window.hasOlder()) {
        (void)await(rec->window.loadOlder());
    }
    ASSERT_TRUE(spinUntil([&] { return rec->last().size() == 251; }));
    expectSameResults(rec->replayed, rec->last());
    // The edited text can have come only from the page loaded again, so a window that reused its
    // old copy of the dropped page would fail here.
    const core::Document* edited = find(rec->last(), older.path().last());
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(*edited->data->find("text")->asString(), "düzeltildi");
}

} // namespace
} // namespace lunvik::services
