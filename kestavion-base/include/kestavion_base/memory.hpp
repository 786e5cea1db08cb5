#pragma once
// The allocator of a program that idles most of the time and now and then works through a large
// recording: the memory of each dictation goes back to the system when it is done.
//
//   kestavion_base::memory::keep_large_buffers_apart();   // once, first thing in main
//   ... a dictation ...
//   kestavion_base::memory::hand_back_free_memory();      // after it
namespace kestavion_base::memory {

// Blocks this large get pages of their own, which go back to the system when they are freed.
inline constexpr unsigned long kOwnPagesFrom = 256 * 1024;

// Gives blocks of kOwnPagesFrom and more pages of their own, for good. (glibc otherwise raises that
// limit to the size of the largest block freed so far and serves later large blocks from its heaps,
// where freed memory stays with the process: after a long dictation tens of megabytes, growing from
// dictation to dictation as the heaps fragment.)
void keep_large_buffers_apart();

// Gives the free memory the allocator keeps in its heaps back to the system.
void hand_back_free_memory();

}  // namespace kestavion_base::memory
