// An IStream over memory. Clones share the bytes and keep a position of their own.
#pragma once

#include "platform/com/stream.h"

#include <functional>
#include <string>
#include <string_view>

// A new empty stream (the platform's CreateStreamOnHGlobal with no memory and delete-on-release).
HRESULT CreateMemoryStream(IStream** ppstm);
// A new stream holding a copy of data, positioned at its start.
HRESULT CreateMemoryStream(std::string_view data, IStream** ppstm);
// Moves the bytes of a stream made here into out, leaving the stream (and its clones) empty, so
// that a large stream's bytes change hands without a copy; false for any other stream.
bool TakeMemoryStreamBytes(IStream* stream, std::string& out);
// Makes bytes the content of an empty stream made here, positioned at their end, as a write of
// them would; false (bytes untouched) for any other stream.
bool GiveMemoryStreamBytes(IStream* stream, std::string& bytes);
// Hands use all bytes of a stream made here, where they lie (the stream is locked meanwhile);
// *result is what use answered. False, and use not called, for any other stream.
bool ViewMemoryStream(IStream* stream, const std::function<HRESULT(std::string_view)>& use, HRESULT* result);
// Where IStream::Seek goes from current in a stream of size bytes; STG_E_INVALIDFUNCTION for an
// origin it does not know and a place before the start.
HRESULT SeekTarget(LARGE_INTEGER move, DWORD origin, ULONGLONG current, ULONGLONG size, ULONGLONG* target);
// IStream::Stat of a stream of size bytes opened in mode (STGM_READ, STGM_WRITE, ...).
HRESULT StreamStat(STATSTG* st, DWORD flags, ULONGLONG size, DWORD mode);
// IStream::CopyTo by Read and Write: up to cb bytes from from's position into dest.
HRESULT CopyStreamBytes(IStream* from, IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                        ULARGE_INTEGER* pcbWritten);
// The platform's form; only a null hGlobal is supported here (fresh memory owned by the stream).
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL fDeleteOnRelease, IStream** ppstm);
