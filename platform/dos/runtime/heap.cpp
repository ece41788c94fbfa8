// malloc/free and the operators new and delete on the heap between the program's data and its stack.
#include <new>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" char program_heap_begin[], program_heap_end[];

namespace {

// Every chunk starts with this header; sizes include it and are multiples of 4. A free chunk links to the
// next free chunk by its offset in the segment (0 ends the list); the free list is kept in address order so
// that neighbours merge again.
struct Chunk {
    uint16_t size;
    uint16_t next;
};

const uint16_t headerBytes = sizeof(Chunk);

uint16_t firstFree;
bool initialised;

Chunk* chunkAt(uint16_t offset) { return reinterpret_cast<Chunk*>(static_cast<uintptr_t>(offset)); }
uint16_t offsetOf(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

void initialise()
{
    uint16_t begin = static_cast<uint16_t>((offsetOf(program_heap_begin) + 3) & ~3u);
    uint16_t end = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(program_heap_end) & ~3u);
    firstFree = begin;
    chunkAt(begin)->size = static_cast<uint16_t>(end - begin);
    chunkAt(begin)->next = 0;
    initialised = true;
}

}  // namespace

void* malloc(size_t size)
{
    if (!initialised) initialise();
    if (size > 0xFFF0u) return nullptr;
    uint16_t needed = static_cast<uint16_t>((size + headerBytes + 3) & ~3u);
    if (needed < 2 * headerBytes) needed = 2 * headerBytes;
    for (uint16_t* link = &firstFree; *link != 0; link = &chunkAt(*link)->next) {
        Chunk* chunk = chunkAt(*link);
        if (chunk->size < needed) continue;
        if (chunk->size - needed >= 2 * headerBytes) {
            // Hand out the top of the chunk; its bottom stays on the list where it was.
            chunk->size = static_cast<uint16_t>(chunk->size - needed);
            chunk = chunkAt(static_cast<uint16_t>(*link + chunk->size));
            chunk->size = needed;
        } else {
            *link = chunk->next;
        }
        return chunk + 1;
    }
    return nullptr;
}

void* calloc(size_t count, size_t size)
{
    if (size != 0 && count > 0xFFF0u / size) return nullptr;
    void* block = malloc(count * size);
    if (block != nullptr) memset(block, 0, count * size);
    return block;
}

void free(void* block)
{
    if (block == nullptr) return;
    Chunk* chunk = static_cast<Chunk*>(block) - 1;
    uint16_t offset = offsetOf(chunk);
    uint16_t previous = 0;
    uint16_t* link = &firstFree;
    while (*link != 0 && *link < offset) {
        previous = *link;
        link = &chunkAt(*link)->next;
    }
    chunk->next = *link;
    *link = offset;
    if (chunk->next != 0 && offset + chunk->size == chunk->next) {
        chunk->size = static_cast<uint16_t>(chunk->size + chunkAt(chunk->next)->size);
        chunk->next = chunkAt(chunk->next)->next;
    }
    if (previous != 0 && previous + chunkAt(previous)->size == offset) {
        chunkAt(previous)->size = static_cast<uint16_t>(chunkAt(previous)->size + chunk->size);
        chunkAt(previous)->next = chunk->next;
    }
}

namespace std {
const nothrow_t nothrow{};
}

void* operator new(size_t size) { return malloc(size); }
void* operator new[](size_t size) { return malloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
