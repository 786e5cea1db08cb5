#include "kestavion_base/memory.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace kestavion_base::memory {

void keep_large_buffers_apart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)); }

void hand_back_free_memory() { malloc_trim(0); }

namespace {

struct Request {
  std::uintptr_t object_holding = 0;  // nonzero: all read-only segments of the object that holds it
  std::uintptr_t begin = 0;           // else this range
  std::uintptr_t end = 0;
  std::size_t released = 0;
};

bool holds(const dl_phdr_info& info, std::uintptr_t address) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t from = info.dlpi_addr + ph.p_vaddr;
    if (address >= from && address < from + ph.p_memsz) return true;
  }
  return false;
}

// Code patched by the loader (text relocations) has written pages that the file does not hold.
bool has_text_relocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto& req = *static_cast<Request*>(data);
  const bool whole = req.object_holding != 0;
  if (whole ? !holds(*info, req.object_holding) : !holds(*info, req.begin)) return 0;
  if (has_text_relocations(*info)) return 1;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // A writable segment holds pages the process changed (and the read-only-after-relocation part
    // lies inside one): those have no copy in the file.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t to = from + ph.p_filesz;
    if (!whole) {
      from = std::max(from, req.begin);
      to = std::min(to, req.end);
    }
    // Whole pages only: a page at a segment's edge may be shared with its neighbour.
    from = (from + page - 1) & ~(page - 1);
    to &= ~(page - 1);
    if (to <= from) continue;
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) req.released += to - from;
  }
  return 1;
}

}  // namespace

std::size_t release_read_only_pages(const void* address) {
  Request req{.object_holding = reinterpret_cast<std::uintptr_t>(address)};
  if (req.object_holding == 0) return 0;
  dl_iterate_phdr(visit, &req);
  return req.released;
}

std::size_t release_read_only_pages(const void* begin, const void* end) {
  Request req{.begin = reinterpret_cast<std::uintptr_t>(begin), .end = reinterpret_cast<std::uintptr_t>(end)};
  if (req.end <= req.begin) return 0;
  dl_iterate_phdr(visit, &req);
  return req.released;
}

}  // namespace kestavion_base::memory
