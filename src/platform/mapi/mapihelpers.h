// Helpers of this MAPI stand-in beyond the platform's own functions, shared with the local
// store (src/platform/pst): value comparison, restriction evaluation and copying, property
// lookup in value arrays, and a list of advise sinks that delivers notifications.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiutil.h"

namespace mapi {

// Orders two values as tables sort them: numbers and times by value, booleans false first,
// strings without regard to case (ASCII and Latin-1 letters; narrow text compares with wide
// text as Windows-1252), binaries bytewise then by length,
// multi-valued properties element by element. Values of different types order by type.
int CompareValues(const SPropValue& a, const SPropValue& b, bool ignoreCase = true);

// Whether a comparison result c (negative, zero, positive) satisfies relop (RELOP_LT ... NE).
bool RelopHolds(ULONG relop, int c);

// Property types that hold the same value: equal, or narrow and wide text (single or multiple).
bool SameKind(ULONG typeA, ULONG typeB);

// Adds a column to a table's column set unless the set has the property already. Text held
// narrow in some rows and wide in others is one wide column: a narrow one would bring the wide
// values down to the code page, and read back into the rows (as a recipient table is) replace
// them with question marks.
void AddColumn(std::vector<ULONG>& columns, ULONG tag);

// Copies a value into dst in the type of wantTag (PT_UNSPECIFIED: the value's own, wide text
// for narrow with MAPI_UNICODE in flags), converting between narrow (Windows-1252) and wide
// text; storage comes from more chained to parent. Another type gives a PT_ERROR value with
// MAPI_E_NOT_FOUND and the result MAPI_W_ERRORS_RETURNED.
HRESULT CopyValueAs(const SPropValue& stored, ULONG wantTag, ULONG flags, LPALLOCATEMORE more, LPVOID parent,
                    SPropValue* dst);

// The value of a property in an array: same property ID and a type of the same kind (narrow
// and wide text match each other). A PT_ERROR entry or one of another type counts as missing
// (null). PT_UNSPECIFIED in the tag matches any type.
const SPropValue* FindProp(const SPropValue* props, ULONG cValues, ULONG ulPropTag);

// Sub-object rows for RES_SUBRESTRICTION (PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS); the
// callback visits each sub-row and stops early when it returns true.
using SubObjectVisitor = std::function<bool(ULONG ulSubObject, const std::function<bool(const SPropValue*, ULONG)>&)>;

// Evaluates a restriction against one object's values. Missing properties make a comparison
// false (also for RELOP_NE); multi-valued properties match when any element does.
bool EvalRestriction(const SRestriction* res, const SPropValue* props, ULONG cValues,
                     const SubObjectVisitor* subObjects = nullptr);

// Deep copy of a restriction tree with every block from lpAllocMore chained to lpvObject.
SCODE DupRestriction(const SRestriction* src, LPALLOCATEMORE lpAllocMore, LPVOID lpvObject, SRestriction* dst);
// Deep copy into a new buffer from MAPIAllocateBuffer (free with MAPIFreeBuffer).
SCODE DupRestriction(const SRestriction* src, LPSRestriction* out);

// Size in bytes of one value's storage beyond the SPropValue itself.
ULONG ValueStorageSize(const SPropValue& v);

// Deep copy of notifications into one new buffer (MAPIAllocateBuffer; free with
// MAPIFreeBuffer): entry IDs, texts, tag arrays, error details, table rows and values, and
// the parameter bytes of extended events.
HRESULT DupNotifications(ULONG count, const NOTIFICATION* src, LPNOTIFICATION* out);

// Holds back the table notifications raised on this thread until the outermost End, which
// delivers them in order. The local store holds them while it holds its lock, so that a sink
// may call back into the store, or wait for a thread that does, from inside its notification.
void BeginDeferredTableNotifications();
void EndDeferredTableNotifications();

// Advise connections of one object (or of many objects, keyed by entry ID bytes). Sinks are
// called on the notifying thread, outside the list's lock, so a sink may call back into the
// object or unadvise itself.
class AdviseSinkList {
 public:
  AdviseSinkList() = default;
  AdviseSinkList(const AdviseSinkList&) = delete;
  AdviseSinkList& operator=(const AdviseSinkList&) = delete;
  ~AdviseSinkList();

  // Connection numbers start at 1 and are never reused within one list.
  ULONG Add(ULONG ulEventMask, LPMAPIADVISESINK sink, std::vector<BYTE> key = {});
  HRESULT Remove(ULONG ulConnection);  // MAPI_E_NOT_FOUND for an unknown connection
  void Clear();
  bool Empty() const;

  // Delivers the notifications whose event type is in a sink's mask, to the sinks advised with
  // this key and to those advised without a key. Returns how many sinks were called.
  size_t Notify(const NOTIFICATION* notifications, ULONG count, const std::vector<BYTE>& key = {});

 private:
  struct Entry {
    ULONG mask;
    LPMAPIADVISESINK sink;
    std::vector<BYTE> key;
  };
  mutable std::mutex mutex_;
  std::map<ULONG, Entry> entries_;
  ULONG next_ = 1;
};

}  // namespace mapi
