// Memory pointers over kernel memory, the calling client's memory and user
// I/O descriptors (of host and client memory): offsets, copies in both
// directions, DMA descriptions, and the kinds that refuse.
#include "common/driver/mem_ptr.h"

#include <gtest/gtest.h>

#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "platform/kern/kern_uio.h"
#include "platform/kern/tests/request_rig.h"
#include "xfer_test_board.h"

namespace {

using namespace xfertest;

class MemPtrTest : public XferTest {};

TEST_F(MemPtrTest, KernelPointerCopiesAndMoves)
{
    char memory[16] = "0123456789";
    // Three bytes in, the pointer stands at the digit '3'. The later step of -2 is taken from
    // there, so "ab" lands on indices 1 and 2 and the '0' in front stays.
    mem_ptr p = mem_offset(mem_ptr_kernel(memory), 3);
    EXPECT_EQ(p.ops, &mem_kernel);
    // Zeroed and one byte longer than the copy, so the three copied bytes end in a terminator for
    // the string comparison.
    char got[4] = {};
    EXPECT_EQ(mem_copyin(p, got, 3), 0);
    EXPECT_STREQ(got, "345");
    EXPECT_EQ(mem_copyout("ab", mem_offset(p, -2), 2), 0);
    EXPECT_STREQ(memory, "0ab3456789");
}

TEST_F(MemPtrTest, UserPointerReachesTheClientInsideItsRequest)
{
    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    char client[32] = "client bytes";
    char got[8] = {};
    // Starting at 1, a value no copy is expected to return, these expose a block that never ran; 0
    // would look like success.
    int in = 1, out = 1;
    rig.Run(
        [&] {
            // Seven bytes skip "client ", so both copies work on the word "bytes": it is read
            // first and then overwritten in capitals.
            mem_ptr p = mem_offset(mem_ptr_user(uint64_t(uintptr_t(client))), 7);
            in = mem_copyin(p, got, 5);
            out = mem_copyout("BYTES", p, 5);
            return 0;
        },
        client, sizeof client);
    EXPECT_EQ(in, 0);
    EXPECT_STREQ(got, "bytes");
    EXPECT_EQ(out, 0);
    EXPECT_STREQ(client, "client BYTES");
    EXPECT_EQ(mem_copyin(mem_ptr_user(uint64_t(uintptr_t(client))), got, 1), -ZET_EFAULT);  // no request
}

TEST_F(MemPtrTest, UioMovesInItsOwnDirectionOnly)
{
    char host[16] = {};
    KernUio read;
    // Ten bytes may move although the buffer has 16, and the file offset starts at 100. The six
    // spare zero bytes end the string compared below.
    KernUio_Init(&read, KERN_UIO_SYSSPACE, KERN_UIO_READ, uint64_t(uintptr_t(host)), 10, 100);
    mem_ptr p = mem_ptr_uio(&read);
    EXPECT_EQ(mem_copyout("abcd", p, 4), 0);
    // Four bytes are already used, so only "efghij" fits of the ten offered. The short copy still
    // returns 0; a caller has to look at the residual count to notice it. The offset ends at 100 +
    // 10 = 110.
    EXPECT_EQ(mem_copyout("efghijklmn", p, 10), 0);  // cut at what is left
    EXPECT_STREQ(host, "abcdefghij");
    EXPECT_EQ(KernUio_Resid(&read), 0u);
    EXPECT_EQ(read.offset, 110);
    char got[4];
    // A read descriptor carries data towards its buffer, so copying in from it is refused.
    EXPECT_EQ(mem_copyin(p, got, 4), -ZET_EFAULT);

    KernUio write;
    KernUio_Init(&write, KERN_UIO_SYSSPACE, KERN_UIO_WRITE, uint64_t(uintptr_t(host)), 16, 0);
    EXPECT_EQ(mem_copyout("x", mem_ptr_uio(&write), 1), -ZET_EFAULT);
    // Reads back what the first half of the test left in host. The residual of 16 - 3 = 13 also
    // shows that the refused copy before it used nothing up.
    EXPECT_EQ(mem_copyin(mem_ptr_uio(&write), got, 3), 0);
    EXPECT_EQ(memcmp(got, "abc", 3), 0);
    EXPECT_EQ(KernUio_Resid(&write), 13u);
}

TEST_F(MemPtrTest, UioOverClientMemory)
{
    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    char client[16] = {};
    int first = 1, second = 1;
    uint64_t left = 0;
    rig.Run(
        [&] {
            KernUio uio;
            KernUio_Init(&uio, KERN_UIO_USERSPACE, KERN_UIO_READ, uint64_t(uintptr_t(client)), 12, 0);
            first = mem_copyout("image ", mem_ptr_uio(&uio), 6);
            // A fresh mem_ptr over the same descriptor carries on after the first six bytes,
            // because the position is kept in the KernUio and not in the pointer. Of 12 bytes, 6 +
            // 5 are used and 1 is left.
            second = mem_copyout("bytes", mem_ptr_uio(&uio), 5);
            left = KernUio_Resid(&uio);
            return 0;
        },
        client, sizeof client);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(left, 1u);
    EXPECT_STREQ(client, "image bytes");
    // Outside a request the client cannot be reached, and nothing moves.
    KernUio uio;
    KernUio_Init(&uio, KERN_UIO_USERSPACE, KERN_UIO_READ, uint64_t(uintptr_t(client)), 12, 0);
    EXPECT_EQ(mem_copyout("x", mem_ptr_uio(&uio), 1), -ZET_EFAULT);
    EXPECT_EQ(KernUio_Resid(&uio), 12u);
}

TEST_F(MemPtrTest, UioHasNoOffsetsAndNoDma)
{
    KernUio uio;
    KernUio_Init(&uio, KERN_UIO_SYSSPACE, KERN_UIO_READ, 0x1000, 16, 0);
    const mem_ptr p = mem_ptr_uio(&uio);
    const mem_ptr q = mem_offset(p, 8);
    // The offset is dropped without an error value: the caller gets an equal pointer back, and
    // just the log tells that nothing moved.
    EXPECT_EQ(q.address, p.address);
    EXPECT_EQ(q.ops, &mem_uio);
    EXPECT_EQ(mem_dma(nullptr, p, 16, OS_DMA_FROM_DEVICE), nullptr);
    // One mem_offset and one mem_dma call are expected to leave the same line twice, so the text
    // alone does not tell which of them was refused.
    EXPECT_EQ(Logged(), (std::vector<std::string>{"mem_uio_offset not implemented!\n",
                                                  "mem_uio_offset not implemented!\n"}));
}

TEST_F(MemPtrTest, PointerWithoutTableDoesNothing)
{
    // With a null table there is no operation to call. Offsets then return the address unchanged,
    // copies fail with -ZET_EFAULT and a DMA request yields null.
    const mem_ptr none{0x1234, nullptr};
    EXPECT_EQ(mem_offset(none, 10).address, 0x1234u);
    char b[2];
    EXPECT_EQ(mem_copyin(none, b, 2), -ZET_EFAULT);
    EXPECT_EQ(mem_copyout(b, none, 2), -ZET_EFAULT);
    EXPECT_EQ(mem_dma(nullptr, none, 2, OS_DMA_FROM_DEVICE), nullptr);
}

TEST_F(MemPtrTest, DmaDescriptionsFollowTheKind)
{
    // Without a board device the platform refuses; the kinds ask it.
    char memory[64];
    // The direction 7 reappears in the logged text, which shows that the argument is passed
    // through, and the name in brackets tells which kind's operation was reached.
    EXPECT_EQ(mem_dma(nullptr, mem_ptr_kernel(memory), 64, 7), nullptr);
    EXPECT_EQ(mem_dma(nullptr, mem_ptr_user(0x1000), 64, 7), nullptr);
    EXPECT_EQ(Logged(), (std::vector<std::string>{"MacDma(Kernel): unexpected direction 0x07\n",
                                                  "MacDma(User): unexpected direction 0x07\n"}));
}

}  // namespace
