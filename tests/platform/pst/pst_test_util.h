// Shared fixtures of the local store tests: temporary folders, opened stores, small helpers
// over the MAPI calls and a sink that records notifications.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "support/TempDir.h"

namespace pst_test {

// Each test's files live in a folder of its own.
struct TempDir : test_support::TempDir {
  // Each instance passes the prefix "pst_test_" to the shared helper, so the folders this suite
  // makes carry that prefix.
  TempDir() : test_support::TempDir("pst_test_") {}
};

// Frees a MAPI buffer at scope end.
template <class T>
struct MapiBuf {
  // Stays null until an out-parameter call fills it, and the destructor frees only a non-null
  // pointer, so a failed call leaves nothing to free.
  T* p = nullptr;
  ~MapiBuf() {
    if (p) MAPIFreeBuffer(p);
  }
  // Taking the address yields the inner T**, so "&buf" can be handed straight to calls such as
  // HrGetOneProp that return a buffer through an out-parameter.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  T& operator[](std::size_t i) const { return p[i]; }
  explicit operator bool() const { return p != nullptr; }
};

// Builds the string from cb bytes rather than stopping at a zero byte, so entry IDs and other
// binaries with embedded zeros compare whole.
inline std::string bin(const SPropValue& v) {
  return std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
}

// An empty string stands for a failed read, so a missing property and an empty binary look alike;
// the embedded-message test relies on this when it expects "" for PR_ENTRYID.
inline std::string getBinary(IMAPIProp* obj, ULONG tag) {
  MapiBuf<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return {};
  return bin(*v.p);
}

// Gives "<missing>" on failure; on success it reads the narrow string member, so the tag must ask
// for PT_STRING8.
inline std::string getString(IMAPIProp* obj, ULONG tag) {
  MapiBuf<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return "<missing>";
  return v->Value.lpszA;
}

// The default -1 lets tests see a removed property: PR_IMPORTANCE after DeleteProps reads back as
// -1.
inline long getLong(IMAPIProp* obj, ULONG tag, long missing = -1) {
  MapiBuf<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return missing;
  return v->Value.l;
}

// A missing property and a false one both give false.
inline bool getBool(IMAPIProp* obj, ULONG tag) {
  MapiBuf<SPropValue> v;
  return SUCCEEDED(HrGetOneProp(obj, tag, &v)) && v->Value.b != 0;
}

inline HRESULT setString(IMAPIProp* obj, ULONG tag, const std::string& s) {
  SPropValue v{};
  v.ulPropTag = tag;
  // The value points into s only for the duration of the call; the const_cast is there because the
  // SPropValue member is non-const.
  v.Value.lpszA = const_cast<char*>(s.c_str());
  return HrSetOneProp(obj, &v);
}

inline HRESULT setLong(IMAPIProp* obj, ULONG tag, long l) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = l;
  return HrSetOneProp(obj, &v);
}

// Flags default to creating the file, and tests pass 0 to open only an existing store. EXPECT
// rather than ASSERT, so a failure returns an empty pointer and prints the path.
inline ComPtr<IMsgStore> openStore(const std::string& path, ULONG flags = pst::LOCALSTORE_CREATE) {
  ComPtr<IMsgStore> s;
  HRESULT hr = pst::OpenLocalStore(path, flags, s.Out());
  EXPECT_EQ(hr, S_OK) << path;
  return s;
}

template <class I = IMAPIFolder>
ComPtr<I> openEntry(IMsgStore* store, const std::string& eid, ULONG flags = MAPI_MODIFY) {
  // The object type is received but not used; the caller picks I.
  ULONG type = 0;
  ComPtr<IUnknown> unk;
  HRESULT hr = store->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())),
                                nullptr, flags, &type, unk.Out());
  EXPECT_EQ(hr, S_OK);
  return ComPtr<I>::Attach(static_cast<I*>(unk.Detach()));
}

inline ComPtr<IMAPIFolder> openFolder(IMsgStore* store, ULONG storeTag) {
  // The store property holds the folder's entry ID; if it is absent, getBinary yields "" and
  // OpenEntry gets a zero-length ID.
  return openEntry<IMAPIFolder>(store, getBinary(store, storeTag));
}

inline ComPtr<IMAPIFolder> inbox(IMsgStore* store) {
  MapiBuf<ENTRYID> eid;
  ULONG cb = 0;
  // Asks for the receive folder of "IPM.Note", which in a new store is the Inbox; the explicit
  // class is not wanted, hence nullptr.
  EXPECT_EQ(store->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid, nullptr), S_OK);
  return openEntry<IMAPIFolder>(store, std::string(reinterpret_cast<const char*>(eid.p), cb));
}

// A saved message with a subject; returns its entry ID.
inline std::string addMessage(IMAPIFolder* folder, const std::string& subject, ULONG flags = 0) {
  ComPtr<IMessage> m;
  EXPECT_EQ(folder->CreateMessage(nullptr, flags, m.Out()), S_OK);
  EXPECT_EQ(setString(m.get(), PR_SUBJECT_A, subject), S_OK);
  // Saved with KEEP_OPEN_READWRITE so the message can still be asked for its PR_ENTRYID after the
  // save.
  EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  return getBinary(m.get(), PR_ENTRYID);
}

inline ComPtr<IMAPIFolder> createFolder(IMAPIFolder* parent, const std::string& name, ULONG flags = 0) {
  ComPtr<IMAPIFolder> f;
  // The name is cast only because CreateFolder takes a non-const pointer, and it is printed if the
  // call fails.
  EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr, nullptr, flags, f.Out()), S_OK)
      << name;
  return f;
}

inline SBinary sbin(const std::string& s) {
  // The SBinary borrows s's bytes, so s must outlive every use of the result; tests keep the
  // source string, such as ipmEid, in scope for that reason.
  return SBinary{static_cast<ULONG>(s.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(s.data()))};
}

// Rows of a table as the values of one column.
inline std::vector<std::string> columnStrings(IMAPITable* table, ULONG tag) {
  // A one-column tag array; HrQueryAllRows returns every row in table order with that column
  // first.
  SPropTagArray cols{1, {tag}};
  MapiBuf<SRowSet> rows;
  std::vector<std::string> out;
  if (FAILED(HrQueryAllRows(table, &cols, nullptr, nullptr, 0, &rows.p))) return out;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SPropValue& v = rows->aRow[r].lpProps[0];
    // A row where the column came back as another type, such as PT_ERROR for a value not present,
    // gives "<error>".
    out.push_back(PROP_TYPE(v.ulPropTag) == PT_STRING8 ? v.Value.lpszA : "<error>");
  }
  // FreeProws frees each row's values and the row set itself; p is cleared next so the MapiBuf
  // destructor does not free the set a second time.
  FreeProws(rows.p);
  rows.p = nullptr;
  return out;
}

// The value of the first props row the condition picks, as another reader of the file finds
// it: in the row, or in pieces (its type plus 0x10000: the row holds the length, the bytes are
// the rows key * 8192 + n of table pieces). "<none>" when no row or a piece is missing.
inline std::string storedValue(sqlite3* db, const std::string& condition) {
  // Prepares, steps through every row calling each, then finalizes; a failed prepare leaves st
  // null so no row is stepped, and SQLite's message shows with the failure.
  auto query = [db](const std::string& sql, auto&& each) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) each(st);
    sqlite3_finalize(st);
  };
  // The column is read as a blob with its byte count, so values holding zero bytes stay whole.
  auto bytes = [](sqlite3_stmt* st, int col) {
    return std::string(static_cast<const char*>(sqlite3_column_blob(st, col)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  };
  bool found = false, inPieces = false;
  sqlite3_int64 key = 0, size = 0;
  std::string value;
  query("SELECT key, type, value FROM props WHERE " + condition, [&](sqlite3_stmt* st) {
    // Only the first row the condition picks counts; later rows are ignored.
    if (found) return;
    found = true;
    key = sqlite3_column_int64(st, 0);
    inPieces = sqlite3_column_int64(st, 1) >= 0x10000;
    if (inPieces)
      size = sqlite3_column_int64(st, 2);
    else
      value = bytes(st, 2);
  });
  if (!found) return "<none>";
  if (!inPieces) return value;
  // Trace for key 3: pieces must start at pos 24576 and run without a gap, at most to 32767; next
  // walks 24576, 24577 and so on, and any skipped position clears found.
  sqlite3_int64 next = key * 8192;
  query("SELECT pos, data FROM pieces WHERE pos BETWEEN " + std::to_string(key * 8192) + " AND " +
            std::to_string(key * 8192 + 8191) + " ORDER BY pos",
        [&](sqlite3_stmt* st) {
          if (sqlite3_column_int64(st, 0) != next++) found = false;
          value += bytes(st, 1);
        });
  return found && static_cast<sqlite3_int64>(value.size()) == size ? value : "<none>";
}

inline ULONG rowCount(IMAPITable* table) {
  ULONG n = 0;
  EXPECT_EQ(table->GetRowCount(0, &n), S_OK);
  return n;
}

// Writes value through the property's stream as the writers do: size first, then pieces.
inline void writeByStream(IMAPIProp* obj, ULONG tag, const std::string& value) {
  ComPtr<IStream> s;
  ASSERT_EQ(obj->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(s.Out())), S_OK);
  ULARGE_INTEGER size{};
  // SetSize announces the whole length first, then the bytes follow in 65536-byte writes: 200000
  // bytes go as 65536, 65536, 65536 and 3392.
  size.QuadPart = value.size();
  ASSERT_EQ(s->SetSize(size), S_OK);
  for (std::size_t at = 0; at < value.size(); at += 65536) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(65536, value.size() - at)), written = 0;
    // An ASSERT in this void helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(s->Write(value.data() + at, n, &written), S_OK);
    ASSERT_EQ(written, n);
  }
  // Commit hands the value to the object; the object itself is not saved here.
  ASSERT_EQ(s->Commit(0), S_OK);
}

inline std::string readByStream(IMAPIProp* obj, ULONG tag) {
  ComPtr<IStream> s;
  // Opened without MAPI_MODIFY; "<no stream>" when the property gives no stream.
  if (FAILED(obj->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(s.Out())))) return "<no stream>";
  // Reads 100000 bytes at a time, and a shorter read ends the loop: 307200 bytes come as three
  // full reads and then 7200. A length that is an exact multiple ends with one more read of 0
  // bytes.
  std::string out, piece(100000, '\0');
  for (;;) {
    ULONG got = 0;
    if (FAILED(s->Read(piece.data(), static_cast<ULONG>(piece.size()), &got))) return "<read failed>";
    out.append(piece, 0, got);
    if (got < piece.size()) return out;
  }
}

// A text or binary value as GetProps gives it, as bytes ("<no stream>" when there is none, as
// readByStream says).
inline std::string propBytes(IMAPIProp* obj, ULONG tag) {
  MapiBuf<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return "<no stream>";
  switch (PROP_TYPE(v->ulPropTag)) {
    case PT_BINARY:
      return bin(*v.p);
    case PT_STRING8:
      return v->Value.lpszA;
    case PT_UNICODE: {
      // The wide value comes back as its raw UTF-16 code units, two bytes each in memory order, so
      // it can be compared with bytes read through a stream.
      std::u16string w(v->Value.lpszW);
      return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    }
    default:
      return "<error>";
  }
}

// One notification flattened: type is the event; for table events objType holds ulTableEvent and
// for new mail it is 0; entry IDs are copied as bytes and left empty where the notification has
// none.
struct Recorded {
  ULONG type;
  ULONG objType;
  std::string eid, parent, oldEid, oldParent;
};

// Records every notification it receives.
class Recorder {
 public:
  // The sink calls the static callback with this object as its context, so the Recorder must stay
  // alive while the sink can still be called.
  Recorder() { EXPECT_EQ(HrAllocAdviseSink(&Recorder::callback, this, sink_.Out()), S_OK); }
  IMAPIAdviseSink* sink() const { return sink_.get(); }
  // Hands over everything recorded so far and leaves the list empty, under the same lock the
  // callback takes.
  std::vector<Recorded> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  static LONG callback(LPVOID ctx, ULONG n, LPNOTIFICATION notes) {
    auto* self = static_cast<Recorder*>(ctx);
    // The lock keeps the callback and take() from touching events_ at the same time.
    std::lock_guard lock(self->mu_);
    for (ULONG i = 0; i < n; ++i) {
      const auto& o = notes[i].info.obj;
      // Copies cb bytes of an entry ID; a null pointer gives an empty string.
      auto s = [](ULONG cb, LPENTRYID p) { return p ? std::string(reinterpret_cast<const char*>(p), cb) : std::string(); };
      if (notes[i].ulEventType == fnevTableModified) {
        self->events_.push_back({fnevTableModified, notes[i].info.tab.ulTableEvent, {}, {}, {}, {}});
      } else if (notes[i].ulEventType == fnevNewMail) {
        const auto& m = notes[i].info.newmail;
        self->events_.push_back({fnevNewMail, 0, s(m.cbEntryID, m.lpEntryID), s(m.cbParentID, m.lpParentID), {}, {}});
      } else {
        // Every other event type is read as an object notification, including its old entry ID and
        // old parent ID.
        self->events_.push_back({notes[i].ulEventType, o.ulObjType, s(o.cbEntryID, o.lpEntryID),
                                 s(o.cbParentID, o.lpParentID), s(o.cbOldID, o.lpOldID),
                                 s(o.cbOldParentID, o.lpOldParentID)});
      }
    }
    return 0;
  }
  std::mutex mu_;
  std::vector<Recorded> events_;
  ComPtr<IMAPIAdviseSink> sink_;
};

}  // namespace pst_test
