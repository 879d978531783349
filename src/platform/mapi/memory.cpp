// MAPI buffers with chained frees. Every block carries a header in front of it: a root block
// (MAPIAllocateBuffer) keeps a lock-free list of the blocks linked to it (MAPIAllocateMore);
// freeing the root frees the list and then the root.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/mapi/mapiutil.h"

namespace {

constexpr std::uint32_t kRootMagic = 0x5250414Du;  // "MAPR"
constexpr std::uint32_t kMoreMagic = 0x4D50414Du;  // "MAPM"
constexpr std::uint32_t kDeadMagic = 0x44414544u;  // "DEAD"

struct alignas(16) BlockHeader {
  std::atomic<BlockHeader*> chain;  // root: first linked block; linked block: the next one
  BlockHeader* root;                // linked blocks: their root; roots: themselves
  std::uint32_t magic;
  std::uint32_t size;
};
static_assert(sizeof(BlockHeader) % 16 == 0);

BlockHeader* HeaderOf(void* p) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - sizeof(BlockHeader)); }

BlockHeader* NewBlock(ULONG cb, std::uint32_t magic) {
  void* raw = std::malloc(sizeof(BlockHeader) + (cb ? cb : 1));
  if (!raw) return nullptr;
  auto* h = new (raw) BlockHeader;
  h->chain.store(nullptr, std::memory_order_relaxed);
  h->root = h;
  h->magic = magic;
  h->size = cb;
  return h;
}

void DeleteBlock(BlockHeader* h) {
  h->magic = kDeadMagic;
  h->~BlockHeader();
  std::free(h);
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  BlockHeader* h = NewBlock(cbSize, kRootMagic);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  *lppBuffer = h + 1;
  return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (!lpObject) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* parent = HeaderOf(lpObject);
  if (parent->magic != kRootMagic && parent->magic != kMoreMagic) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* root = parent->root;  // a linked block chains to its root as well
  BlockHeader* h = NewBlock(cbSize, kMoreMagic);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  h->root = root;
  BlockHeader* head = root->chain.load(std::memory_order_relaxed);
  do {
    h->chain.store(head, std::memory_order_relaxed);
  } while (!root->chain.compare_exchange_weak(head, h, std::memory_order_release, std::memory_order_relaxed));
  *lppBuffer = h + 1;
  return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
  if (!lpBuffer) return 0;
  BlockHeader* h = HeaderOf(lpBuffer);
  if (h->magic != kRootMagic) return 0;  // linked blocks go with their root
  BlockHeader* more = h->chain.exchange(nullptr, std::memory_order_acquire);
  while (more) {
    BlockHeader* next = more->chain.load(std::memory_order_relaxed);
    DeleteBlock(more);
    more = next;
  }
  DeleteBlock(h);
  return 0;
}
