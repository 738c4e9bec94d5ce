// Keychain layer tests: the same behaviour table against the in-memory store
// and the real Secret Service (a private keyring daemon started by the
// wrapper script), plus secret-tool as the outside reference.
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The store a case runs on, by name in the test list (not its address, which
// changes from run to run).
static void PrintTo(const KeychainOps* ops, std::ostream* os) {
    *os << (ops == &keychainMemoryOps          ? "in-memory store"
            : ops == &keychainSecretServiceOps ? "Secret Service"
                                               : "another store");
}

namespace {

// Frees a search result when the scope ends, also when an ASSERT leaves the test early. The
// defaults make an unused or failed search harmless to free. Reusing one object is fine only after
// a search that found nothing, since KEYCHAIN_Search overwrites the pointer without freeing it.
struct Items {
    KeychainItem* items = nullptr;
    int32_t count = 0;
    ~Items() { KEYCHAIN_FreeItems(items, count); }
};

// Runs each case once per store. SetUp installs the store and gives the test a service name of its
// own; TearDown empties that service and puts the former store back.
class KeychainStore : public testing::TestWithParam<const KeychainOps*> {
protected:
    void SetUp() override {
        previous_ = KEYCHAIN_SetOps(GetParam());
        KEYCHAIN_MemoryClear();
        // The test name carries the parameter suffix after a slash, so
        // MissingServiceIsNotFound/Memory becomes "halcyx-test.MissingServiceIsNotFound-Memory".
        // Cases on the persistent keyring thus do not see each other's items.
        service_ = std::string("halcyx-test.") + testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : service_)
            if (c == '/') c = '-';
        // Clears what an interrupted earlier run may have left in the keyring. The result is
        // ignored, as KEYCHAIN_NOT_FOUND is the normal answer.
        KEYCHAIN_Remove(service_.c_str(), nullptr);
    }
    void TearDown() override {
        // Must come before the store is switched back, or the removal would go to the wrong store.
        KEYCHAIN_Remove(service_.c_str(), nullptr);
        KEYCHAIN_SetOps(previous_);
    }
    // The pointer belongs to service_, which does not change after SetUp.
    const char* service() const { return service_.c_str(); }

    const KeychainOps* previous_ = nullptr;
    std::string service_;
};

TEST_P(KeychainStore, AddedItemIsFoundWithAccountAndPassword) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "alice", "s3cret"), KEYCHAIN_OK);
    Items found;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &found.items, &found.count), KEYCHAIN_OK);
    ASSERT_EQ(found.count, 1);
    EXPECT_STREQ(found.items[0].service, service());
    EXPECT_STREQ(found.items[0].account, "alice");
    ASSERT_NE(found.items[0].password, nullptr);
    // Builds the string from the reported length, so a wrong passwordLength fails here even when
    // the text itself is right.
    EXPECT_EQ(std::string(found.items[0].password, found.items[0].passwordLength), "s3cret");
}

// The second add must both report the clash and leave "one" in place; checking the status alone
// would miss a store that overwrites first.
TEST_P(KeychainStore, AddingTheSamePairAgainReportsDuplicateAndKeepsPassword) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "alice", "one"), KEYCHAIN_OK);
    EXPECT_EQ(KEYCHAIN_Add(service(), "alice", "two"), KEYCHAIN_DUPLICATE);
    Items found;
    ASSERT_EQ(KEYCHAIN_Search(service(), "alice", &found.items, &found.count), KEYCHAIN_OK);
    ASSERT_EQ(found.count, 1);
    EXPECT_STREQ(found.items[0].password, "one");
}

// Covers both forms of search: a null account returns the two items, "bob" narrows the result to
// one.
TEST_P(KeychainStore, TwoAccountsUnderOneServiceAreTwoItems) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "alice", "a-pass"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Add(service(), "bob", "b-pass"), KEYCHAIN_OK);
    Items all;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &all.items, &all.count), KEYCHAIN_OK);
    EXPECT_EQ(all.count, 2);
    Items bob;
    ASSERT_EQ(KEYCHAIN_Search(service(), "bob", &bob.items, &bob.count), KEYCHAIN_OK);
    ASSERT_EQ(bob.count, 1);
    EXPECT_STREQ(bob.items[0].password, "b-pass");
}

TEST_P(KeychainStore, SetPasswordChangesOnlyThatPair) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "alice", "a-pass"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Add(service(), "bob", "b-pass"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_SetPassword(service(), "alice", "new"), KEYCHAIN_OK);
    Items alice, bob;
    ASSERT_EQ(KEYCHAIN_Search(service(), "alice", &alice.items, &alice.count), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Search(service(), "bob", &bob.items, &bob.count), KEYCHAIN_OK);
    EXPECT_EQ(alice.count, 1);
    EXPECT_STREQ(alice.items[0].password, "new");
    EXPECT_STREQ(bob.items[0].password, "b-pass");
    // Setting a password never creates an item, so an account that was not added is refused.
    EXPECT_EQ(KEYCHAIN_SetPassword(service(), "carol", "x"), KEYCHAIN_NOT_FOUND);
}

// Goes from three items to two by naming an account, then to none with a null account. The last
// removal finds nothing and must say so instead of answering OK.
TEST_P(KeychainStore, RemoveTakesOneAccountOrTheWholeService) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "alice", "a"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Add(service(), "bob", "b"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Add(service(), "carol", "c"), KEYCHAIN_OK);
    EXPECT_EQ(KEYCHAIN_Remove(service(), "alice"), KEYCHAIN_OK);
    Items left;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &left.items, &left.count), KEYCHAIN_OK);
    EXPECT_EQ(left.count, 2);
    EXPECT_EQ(KEYCHAIN_Remove(service(), nullptr), KEYCHAIN_OK);
    Items none;
    EXPECT_EQ(KEYCHAIN_Search(service(), nullptr, &none.items, &none.count), KEYCHAIN_NOT_FOUND);
    // The object starts out null and 0, so this shows that a failed search leaves nothing to free.
    EXPECT_EQ(none.items, nullptr);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(KEYCHAIN_Remove(service(), nullptr), KEYCHAIN_NOT_FOUND);
}

TEST_P(KeychainStore, MissingServiceIsNotFound) {
    Items none;
    EXPECT_EQ(KEYCHAIN_Search(service(), nullptr, &none.items, &none.count), KEYCHAIN_NOT_FOUND);
    EXPECT_EQ(KEYCHAIN_Search(service(), "alice", &none.items, &none.count), KEYCHAIN_NOT_FOUND);
}

TEST_P(KeychainStore, EmptyAccountAndEmptyPasswordAreKept) {
    // Both nulls are turned into "" before the store is called, so an item with an empty account
    // and an empty password is really written.
    ASSERT_EQ(KEYCHAIN_Add(service(), nullptr, nullptr), KEYCHAIN_OK);
    Items found;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &found.items, &found.count), KEYCHAIN_OK);
    ASSERT_EQ(found.count, 1);
    EXPECT_STREQ(found.items[0].account, "");
    // An empty password must come back as an allocated empty string; null is reserved for secrets
    // that were not loaded.
    ASSERT_NE(found.items[0].password, nullptr);
    EXPECT_EQ(found.items[0].passwordLength, 0u);
}

TEST_P(KeychainStore, MostRecentlyChangedItemComesFirst) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "alice", "a"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Add(service(), "bob", "b"), KEYCHAIN_OK);
    Items found;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &found.items, &found.count), KEYCHAIN_OK);
    ASSERT_EQ(found.count, 2);
    // Not strictly greater, because the Secret Service counts whole seconds and both adds may fall
    // into the same one. For that reason the test does not name which account comes first.
    EXPECT_GE(found.items[0].modified, found.items[1].modified);
}

// These calls are turned away by the checks in front of the store, so the answers are the same for
// both parameters.
TEST_P(KeychainStore, BadArgumentsAreRefused) {
    Items found;
    EXPECT_EQ(KEYCHAIN_Add(nullptr, "a", "b"), KEYCHAIN_BAD_PARAM);
    EXPECT_EQ(KEYCHAIN_Add("", "a", "b"), KEYCHAIN_BAD_PARAM);
    EXPECT_EQ(KEYCHAIN_Search(nullptr, nullptr, &found.items, &found.count), KEYCHAIN_BAD_PARAM);
    // Only the items pointer is null here; the call returns before it writes to the count.
    EXPECT_EQ(KEYCHAIN_Search(service(), nullptr, nullptr, &found.count), KEYCHAIN_BAD_PARAM);
    EXPECT_EQ(KEYCHAIN_Remove("", nullptr), KEYCHAIN_BAD_PARAM);
    EXPECT_EQ(KEYCHAIN_SetPassword(nullptr, "a", "b"), KEYCHAIN_BAD_PARAM);
}

INSTANTIATE_TEST_SUITE_P(Stores, KeychainStore,
                         testing::Values(&keychainMemoryOps, &keychainSecretServiceOps),
                         [](const testing::TestParamInfo<const KeychainOps*>& info) {
                             // The result becomes part of the test name, where GoogleTest accepts
                             // only letters, digits and underscores; hence "SecretService" without
                             // a space.
                             return std::string(info.param == &keychainMemoryOps ? "Memory" : "SecretService");
                         });

// ---- secret-tool as the outside reference ---------------------------------------

std::string RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A pipe that cannot be opened gives the same empty string as a command that prints nothing.
    if (!pipe) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The exit status is dropped, so a failing command shows up only through its output or through
    // the checks that follow.
    pclose(pipe);
    return out;
}

// Uses one fixed service name because the shell commands spell it out. It is emptied before and
// after each test, so the cases must not run at the same time against one keyring.
class KeychainSecretTool : public testing::Test {
protected:
    void SetUp() override {
        KEYCHAIN_SetOps(&keychainSecretServiceOps);
        KEYCHAIN_Remove("halcyx-reference", nullptr);
    }
    void TearDown() override { KEYCHAIN_Remove("halcyx-reference", nullptr); }
};

TEST_F(KeychainSecretTool, SeesOurItemWithServiceAndAccountAttributes) {
    ASSERT_EQ(KEYCHAIN_Add("halcyx-reference", "alice", "pa ss"), KEYCHAIN_OK);
    // The comparison is exact: a trailing newline would fail it, and the space in the password
    // shows that the text is kept whole.
    EXPECT_EQ(RunShell("secret-tool lookup service halcyx-reference account alice 2>/dev/null"), "pa ss");
    // Both output streams are merged, so the attribute and label lines are found whichever one
    // carries them.
    std::string listing = RunShell("secret-tool search --all service halcyx-reference 2>&1");
    EXPECT_NE(listing.find("attribute.service = halcyx-reference"), std::string::npos) << listing;
    EXPECT_NE(listing.find("attribute.account = alice"), std::string::npos) << listing;
    EXPECT_NE(listing.find("label = Halcyx: halcyx-reference"), std::string::npos) << listing;
}

TEST_F(KeychainSecretTool, OurStoreReadsAnItemSecretToolWrote) {
    // printf adds no newline, so the stored password is exactly "from-tool". The label differs
    // from the one this layer writes, which shows that items are matched by their attributes.
    RunShell("printf 'from-tool' | secret-tool store --label=reference service halcyx-reference account bob");
    Items found;
    ASSERT_EQ(KEYCHAIN_Search("halcyx-reference", nullptr, &found.items, &found.count), KEYCHAIN_OK);
    ASSERT_EQ(found.count, 1);
    EXPECT_STREQ(found.items[0].account, "bob");
    EXPECT_STREQ(found.items[0].password, "from-tool");
    EXPECT_EQ(KEYCHAIN_Remove("halcyx-reference", "bob"), KEYCHAIN_OK);
    // Asks the outside tool again, so the removal is confirmed without relying on this layer's own
    // search.
    EXPECT_EQ(RunShell("secret-tool lookup service halcyx-reference account bob 2>/dev/null"), "");
}

// The text fills 11 of the 16 bytes and the rest are zero from the start, so the first 11 are the
// ones that prove the wipe.
TEST(KeychainWipe, ClearsEveryByte) {
    char buffer[16] = "password123";
    KEYCHAIN_Wipe(buffer, sizeof buffer);
    for (char c : buffer) EXPECT_EQ(c, 0);
}

}  // namespace

namespace {

// Run by CTest without any keyring (KeychainWithoutKeyring): every call
// reports the keyring as unavailable and nothing is stored anywhere else.
TEST(KeychainUnavailable, EveryCallReportsNotAvailable) {
    // With a keyring running these calls would succeed or find nothing, so the case runs only
    // where the environment variable promises that there is none.
    if (!std::getenv("HALCYX_EXPECT_NO_KEYRING")) GTEST_SKIP() << "runs only without a keyring";
    KEYCHAIN_SetOps(&keychainSecretServiceOps);
    KeychainItem* items = nullptr;
    int32_t count = 0;
    // Adding and setting both fail in the existence lookup, before a password is handed to
    // libsecret.
    EXPECT_EQ(KEYCHAIN_Add("halcyx-nokeyring", "a", "p"), KEYCHAIN_NOT_AVAILABLE);
    EXPECT_EQ(KEYCHAIN_SetPassword("halcyx-nokeyring", "a", "p"), KEYCHAIN_NOT_AVAILABLE);
    EXPECT_EQ(KEYCHAIN_Search("halcyx-nokeyring", nullptr, &items, &count), KEYCHAIN_NOT_AVAILABLE);
    // The outputs were cleared by KEYCHAIN_Search itself, so they are null and 0 although the
    // store failed.
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(KEYCHAIN_Remove("halcyx-nokeyring", nullptr), KEYCHAIN_NOT_AVAILABLE);
}

}  // namespace
