#pragma once
// The allocator of a program that idles most of the time and now and then works through a large
// recording: the memory of each dictation goes back to the system when it is done.
//
//   kestavion_base::memory::keep_large_buffers_apart();   // once, first thing in main
//   ... a dictation ...
//   kestavion_base::memory::hand_back_free_memory();      // after it
#include <cstddef>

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

// The read-only pages of a loaded program or library (its code and constants) are copies of its
// file that were never written: unmapped, they come back from the file, with the same bytes, the
// next time they are touched. These two unmap such pages that set-up code touched once (a
// library's start-up, data that was copied elsewhere), so that they no longer count as the
// process's memory and the system can reclaim them first. Pages of writable segments (variables,
// relocated tables) are never touched, nor objects whose code is patched at load time. They return
// the bytes unmapped (resident or not); 0 when the address is in no loaded object.

// Every read-only page of the loaded object that holds `address`.
std::size_t release_read_only_pages(const void* address);

// The whole pages within [begin, end) that lie in a read-only segment of a loaded object.
std::size_t release_read_only_pages(const void* begin, const void* end);

}  // namespace kestavion_base::memory
