#include "adapters/chunk_codec.h"

// The context in a workspace of our own (ZSTD_initStaticCCtx) is in the library's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <string>

namespace vm {
namespace {

StorageError codec_error(std::size_t code) {
  std::string name = ZSTD_getErrorName(code);
  return StorageError::internal(name, make_cause("Zstd", name));
}

}  // namespace

// The context lives in a workspace of its own, made once for the largest input at the level.
// A context that the library sizes itself is remade each time an input needs a little more
// room than the last (and shrunk after a run of small ones): with inputs of every size from
// 1 KiB up, every few dozen chunks a workspace of about 1 MiB was freed and a new one's pages
// faulted in and cleared, which doubled the compression time of small files. Pages of the
// workspace that no input reaches are never touched.
struct ChunkCompressor::Context {
  explicit Context(int level)
      : size(ZSTD_estimateCCtxSize(level)),
        workspace(new (std::nothrow) std::uint8_t[size]),
        cctx(workspace ? ZSTD_initStaticCCtx(workspace.get(), size) : nullptr) {}
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> workspace;
  ZSTD_CCtx* cctx;  // inside the workspace: nothing of its own to free
};

ChunkCompressor::ChunkCompressor(int level) : level_(level), context_(std::make_unique<Context>(level)) {}
ChunkCompressor::~ChunkCompressor() = default;
ChunkCompressor::ChunkCompressor(ChunkCompressor&&) noexcept = default;
ChunkCompressor& ChunkCompressor::operator=(ChunkCompressor&&) noexcept = default;

std::size_t ChunkCompressor::bound(std::size_t size) { return ZSTD_compressBound(size); }

StorageResult<std::size_t> ChunkCompressor::compress_into(std::span<const std::uint8_t> data,
                                                          std::span<std::uint8_t> out) {
  ZSTD_CCtx* cctx = context_ ? context_->cctx : nullptr;
  if (cctx == nullptr) return std::unexpected(codec_error(static_cast<std::size_t>(-ZSTD_error_memory_allocation)));
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level_); ZSTD_isError(rc))
    return std::unexpected(codec_error(rc));
  std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return std::unexpected(codec_error(n));
  return n;
}

StorageResult<Bytes> ChunkCompressor::compress_chunk(std::span<const std::uint8_t> data) {
  Bytes out(bound(data.size()));
  auto n = compress_into(data, out);
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

StorageResult<std::size_t> decompress_chunk_into(std::span<const std::uint8_t> data, Bytes& out) {
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return std::unexpected(codec_error(static_cast<std::size_t>(-ZSTD_error_memory_allocation)));
  // A call that failed may have left a frame half decoded.
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);

  constexpr std::size_t kLimit = kMaxDecompressedChunkSize;
  auto too_large = [] {
    return std::unexpected(StorageError::internal("Decompressed chunk exceeds " + std::to_string(kLimit) + " bytes"));
  };
  // The header's content size is only a hint for the first allocation; a hostile frame may
  // state anything, so the limit is enforced on what is actually produced.
  unsigned long long hint = ZSTD_getFrameContentSize(data.data(), data.size());
  std::size_t first = hint <= kLimit ? static_cast<std::size_t>(hint) : std::size_t{128 * 1024};
  // Growing zeroes the new room; a buffer kept from an earlier chunk usually has enough.
  if (std::size_t want = std::max<std::size_t>(first, 1); out.size() < want) out.resize(want);
  std::size_t produced = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // A frame stays open while its end has not been decoded; an open frame may still hold
  // output after the last input byte went in.
  bool frame_open = false;
  while (in.pos < in.size || frame_open) {
    if (produced == out.size()) {
      // One byte past the limit tells "exactly the limit" from "more".
      if (out.size() > kLimit) return too_large();
      out.resize(std::min(kLimit + 1, std::max(out.size() * 2, std::size_t{128 * 1024})));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    std::size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(rc)) return std::unexpected(codec_error(rc));
    produced = ob.pos;
    if (produced > kLimit) return too_large();
    frame_open = rc != 0;
    if (frame_open && in.pos == in.size && ob.pos < ob.size)
      return std::unexpected(StorageError::internal("incomplete zstd frame: the input ends inside a frame",
                                                    make_cause("Zstd", "incomplete frame")));
  }
  return produced;
}

StorageResult<Bytes> decompress_chunk(std::span<const std::uint8_t> data) {
  Bytes out;
  auto produced = decompress_chunk_into(data, out);
  if (!produced) return std::unexpected(std::move(produced.error()));
  out.resize(*produced);
  return out;
}

}  // namespace vm
