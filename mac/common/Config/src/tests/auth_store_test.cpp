// Credential store tests: the same table on the in-memory keyring and on the
// real Secret Service (private keyring daemon started by with-keyring.sh).
#include "mac/common/Config/src/ZetAuthStore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// The store a case runs on, by name in the test list (not its address, which
// changes from run to run).
static void PrintTo(const KeychainOps* ops, std::ostream* os) {
    *os << (ops == &keychainMemoryOps          ? "in-memory store"
            : ops == &keychainSecretServiceOps ? "Secret Service"
                                               : "another store");
}

namespace {

// Fixture for the table: each case runs once per store. The store in use is one process-wide
// setting, so SetUp swaps in the one under test and TearDown puts the earlier one back. KEYCHAIN_
// calls in the cases prepare or inspect items directly, while ZetAuthStore_ calls are what is
// being tested.
class AuthStore : public testing::TestWithParam<const KeychainOps*> {
protected:
    void SetUp() override {
        // Must come first: the calls below act on whichever store is installed at that moment.
        previous_ = KEYCHAIN_SetOps(GetParam());
        KEYCHAIN_MemoryClear();
        // The counter keeps names apart within a process, and the test name keeps cases apart. The
        // first case might get "ZA1.DeleteForgetsTheGrabber/Memory", whose slash the loop below
        // turns into a dash.
        service_ = std::string("ZA") + std::to_string(++counter_) + "." +
                   testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : service_)
            if (c == '/') c = '-';
        // The counter starts again in every process, so an aborted earlier run may have left items
        // under this very name in a keyring that outlived it.
        KEYCHAIN_Remove(service_.c_str(), nullptr);
    }
    void TearDown() override {
        // Clean up before switching back, or the removal would go to the previous store and leave
        // this case's items behind.
        KEYCHAIN_Remove(service_.c_str(), nullptr);
        KEYCHAIN_SetOps(previous_);
    }
    // Counts the service's items under any account, bypassing ZetAuthStore. The search status is
    // dropped, so 0 alone does not tell an empty service from a failed search.
    int32_t ItemCount() {
        KeychainItem* items = nullptr;
        int32_t count = 0;
        KEYCHAIN_Search(service(), nullptr, &items, &count);
        KEYCHAIN_FreeItems(items, count);
        return count;
    }
    const char* service() const { return service_.c_str(); }

    static inline int counter_ = 0;
    const KeychainOps* previous_ = nullptr;
    std::string service_;
};

TEST_P(AuthStore, PutThenGetReturnsAccountAndPassword) {
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret"), 1);
    // Prefilled so that a Get which reports success without writing fails the comparisons.
    char user[32] = "x", password[64] = "y";
    ASSERT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(password, "secret");
}

TEST_P(AuthStore, SecondUserNameReplacesTheFirstItem) {
    ASSERT_EQ(ZetAuthStore_Put(service(), "alice", "a-pass"), 1);
    ASSERT_EQ(ZetAuthStore_Put(service(), "bob", "b-pass"), 1);
    EXPECT_EQ(ItemCount(), 1);
    char user[32], password[64];
    ASSERT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "bob");
    EXPECT_STREQ(password, "b-pass");
}

// KEYCHAIN_Add puts two accounts under one service, a state Put itself does not leave behind. Get
// must pick one of them, and Delete must remove both.
TEST_P(AuthStore, TwoAccountsLeftByOthersAreReadMostRecentFirstAndAllDeleted) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "old", "old-pass"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Add(service(), "new", "new-pass"), KEYCHAIN_OK);
    // The keyring's change times are whole seconds, so both may tie: Get
    // must then take the same item the search puts first.
    KeychainItem* items = nullptr;
    int32_t count = 0;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &items, &count), KEYCHAIN_OK);
    ASSERT_EQ(count, 2);
    const bool tie = items[0].modified == items[1].modified;
    // Copied into a string because the items are freed before the comparison.
    const std::string first = items[0].account;
    KEYCHAIN_FreeItems(items, count);
    char user[32], password[64];
    ASSERT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, tie ? first.c_str() : "new");
    // Each password is its account name plus "-pass", so this holds only if both buffers were
    // filled from the same item.
    EXPECT_EQ(std::string(password), std::string(user) + "-pass");
    EXPECT_EQ(ZetAuthStore_Delete(service()), 1);
    EXPECT_EQ(ItemCount(), 0);
    EXPECT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 0);
}

// Account "two" already holds password "2", so the item to keep needs no change; Put must still
// remove "one".
TEST_P(AuthStore, PutRemovesEveryOtherAccountOfTheService) {
    ASSERT_EQ(KEYCHAIN_Add(service(), "one", "1"), KEYCHAIN_OK);
    ASSERT_EQ(KEYCHAIN_Add(service(), "two", "2"), KEYCHAIN_OK);
    ASSERT_EQ(ZetAuthStore_Put(service(), "two", "2"), 1);
    EXPECT_EQ(ItemCount(), 1);
    char user[32], password[64];
    ASSERT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "two");
}

TEST_P(AuthStore, SamePasswordAgainLeavesTheItemUnchanged) {
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret"), 1);
    KeychainItem* before = nullptr;
    int32_t n = 0;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &before, &n), KEYCHAIN_OK);
    // Read out before the items are freed; the second search returns a new list.
    const uint64_t modified = before[0].modified;
    KEYCHAIN_FreeItems(before, n);
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret"), 1);
    KeychainItem* after = nullptr;
    ASSERT_EQ(KEYCHAIN_Search(service(), nullptr, &after, &n), KEYCHAIN_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(after[0].modified, modified);
    KEYCHAIN_FreeItems(after, n);
}

// Counterpart of the unchanged case: a matching account name is not enough to skip the write, the
// password has to match too.
TEST_P(AuthStore, ChangedPasswordOfSameAccountIsStored) {
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret"), 1);
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret2"), 1);
    char password[64];
    ASSERT_EQ(ZetAuthStore_Get(service(), nullptr, 0, password, sizeof password), 1);
    EXPECT_STREQ(password, "secret2");
    EXPECT_EQ(ItemCount(), 1);
}

// Null is stored as an empty string. Get still returns 1, which sets an item with empty fields
// apart from a missing one, where it returns 0.
TEST_P(AuthStore, EmptyPasswordAndNullUserAreStoredEmpty) {
    ASSERT_EQ(ZetAuthStore_Put(service(), nullptr, nullptr), 1);
    char user[32] = "x", password[64] = "y";
    ASSERT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "");
    EXPECT_STREQ(password, "");
}

// Sizes include the terminator: 6 bytes hold "admin" and 4 hold "012". A cut value still counts as
// success.
TEST_P(AuthStore, GetCutsToBufferSize) {
    ASSERT_EQ(ZetAuthStore_Put(service(), "administrator", "0123456789"), 1);
    char user[6], password[4];
    ASSERT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(password, "012");
}

TEST_P(AuthStore, MissingItemGivesZeroAndLeavesBuffers) {
    char user[32] = "keep", password[64] = "this";
    EXPECT_EQ(ZetAuthStore_Get(service(), user, sizeof user, password, sizeof password), 0);
    EXPECT_STREQ(user, "keep");
    EXPECT_STREQ(password, "this");
    EXPECT_EQ(ZetAuthStore_FindKeychainItem(service(), user, sizeof user, password, sizeof password), nullptr);
    // Deleting what is not there succeeds, since the service ends up without items either way.
    EXPECT_EQ(ZetAuthStore_Delete(service()), 1);
}

TEST_P(AuthStore, DeleteForgetsTheGrabber) {
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret"), 1);
    EXPECT_EQ(ZetAuthStore_Delete(service()), 1);
    // With null buffers of size 0, Get only tells whether an item exists.
    EXPECT_EQ(ZetAuthStore_Get(service(), nullptr, 0, nullptr, 0), 0);
}

// The caller owns the returned item and hands it to ReleaseItem, which also accepts null. A null
// password buffer skips that output.
TEST_P(AuthStore, FindReturnsItemToRelease) {
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret"), 1);
    char user[32];
    ZetAuthItem* item = ZetAuthStore_FindKeychainItem(service(), user, sizeof user, nullptr, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(item->account, "admin");
    ZetAuthStore_ReleaseItem(item);
    ZetAuthStore_ReleaseItem(nullptr);
}

TEST_P(AuthStore, NullOrEmptyServiceIsRefused) {
    EXPECT_EQ(ZetAuthStore_Put(nullptr, "a", "b"), 0);
    EXPECT_EQ(ZetAuthStore_Put("", "a", "b"), 0);
    EXPECT_EQ(ZetAuthStore_Get(nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(ZetAuthStore_Delete(nullptr), 0);
}

TEST_P(AuthStore, OtherGrabbersAreUntouched) {
    // The other name begins with this case's whole service name, so matching by prefix instead of
    // equality would delete it too.
    std::string other = service_ + "-other";
    ASSERT_EQ(ZetAuthStore_Put(other.c_str(), "u", "p"), 1);
    ASSERT_EQ(ZetAuthStore_Put(service(), "admin", "secret"), 1);
    ASSERT_EQ(ZetAuthStore_Delete(service()), 1);
    char password[64];
    EXPECT_EQ(ZetAuthStore_Get(other.c_str(), nullptr, 0, password, sizeof password), 1);
    EXPECT_STREQ(password, "p");
    // TearDown clears only service_, so this second service is removed here.
    ZetAuthStore_Delete(other.c_str());
}

INSTANTIATE_TEST_SUITE_P(Stores, AuthStore, testing::Values(&keychainMemoryOps, &keychainSecretServiceOps),
                         [](const testing::TestParamInfo<const KeychainOps*>& info) {
                             // Becomes the suffix of the test name, and through it part of the
                             // service name.
                             return std::string(info.param == &keychainMemoryOps ? "Memory" : "SecretService");
                         });

// Returns the command's standard output, or an empty string if the shell could not be started. The
// exit status is not reported.
std::string RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Waits for the command to end, so a secret-tool store has finished before the caller reads
    // the item back.
    pclose(pipe);
    return out;
}

// Checks the stored attributes from outside: secret-tool finds the item only if it carries these
// service and account values. Without the fixture, the test has to select the store itself.
TEST(AuthStoreReference, SecretToolSeesStoredCredentialsAndTheirRemoval) {
    KEYCHAIN_SetOps(&keychainSecretServiceOps);
    ASSERT_EQ(ZetAuthStore_Put("A1B2C3.1", "admin", "pw-1"), 1);
    EXPECT_EQ(RunShell("secret-tool lookup service A1B2C3.1 account admin 2>/dev/null"), "pw-1");
    ASSERT_EQ(ZetAuthStore_Delete("A1B2C3.1"), 1);
    // No account is given this time, so an item left under any account would show up.
    EXPECT_EQ(RunShell("secret-tool lookup service A1B2C3.1 2>/dev/null"), "");
}

TEST(AuthStoreReference, ReadsCredentialsSecretToolStored) {
    KEYCHAIN_SetOps(&keychainSecretServiceOps);
    // printf adds no newline, which would otherwise become part of the password.
    RunShell("printf 'tool-pw' | secret-tool store --label=x service D4E5F6 account viewer");
    char user[32], password[64];
    ASSERT_EQ(ZetAuthStore_Get("D4E5F6", user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "viewer");
    EXPECT_STREQ(password, "tool-pw");
    ZetAuthStore_Delete("D4E5F6");
}

}  // namespace
