/*
 * Implements the message object of the local store and the copying of one message's content into
 * any other MAPI message. LocalMessage holds the whole message as an in-memory MessageNode. Some
 * large values stay in the file (inFile_) or in spools until needed, and asStored_ records which
 * values need not be rewritten. Writes change only the node; SaveChanges writes it in one
 * transaction, checks the per-message version against concurrent saves, and then tells the store
 * so live tables and notifications follow. Attachments and embedded messages are edited as clones
 * and handed back on their own save; embedded messages hand their node to the owning attachment
 * instead of the file.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/mapi/commitstream.h"
#include "platform/pst/objects.h"

namespace pst {

namespace {

// Search keys need to be unique, not secret: one seeded generator per thread.
std::string randomKey() {
  // 16 bytes from two 64-bit draws; the generator is seeded once per thread, so threads never
  // share its state.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string k(16, '\0');
  for (std::size_t i = 0; i < 16; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(k.data() + i, &v, 8);
  }
  return k;
}

std::size_t propsSize(const PropMap& props) {
  std::size_t n = 0;
  for (const auto& [id, p] : props) n += valueSize(p);
  return n;
}

// Declared ahead because attachment sizes include embedded messages, which contain attachments in
// turn.
std::size_t messageSize(const MessageNode& m);

std::size_t attachSize(const AttachNode& a) {
  // Values left in the file are counted by their recorded size, without loading them.
  std::size_t n = propsSize(a.props) + spooledSize(a.spooled) + (a.embedded ? messageSize(*a.embedded) : 0);
  for (const auto& [id, v] : a.inFile) n += v.size;
  return n;
}

std::size_t messageSize(const MessageNode& m) {
  std::size_t n = propsSize(m.props) + spooledSize(m.spooled);
  for (const auto& [row, r] : m.recipients) n += propsSize(r);
  for (const auto& [num, a] : m.attachments) n += attachSize(a);
  return n;
}

// The values of a caller's row, without error and null cells.
std::vector<Prop> rowProps(ULONG count, const SPropValue* vals) {
  // Errors, nulls and object cells are skipped silently, and so is any value fromSPropValue cannot
  // read or the store cannot keep. A bad cell never fails the whole row.
  std::vector<Prop> out;
  for (ULONG k = 0; k < count; ++k) {
    ULONG type = PROP_TYPE(vals[k].ulPropTag);
    if (type == PT_ERROR || type == PT_NULL || type == PT_OBJECT) continue;
    Prop p;
    if (fromSPropValue(vals[k], p) && isStorableType(propTypeOf(p.tag))) out.push_back(std::move(p));
  }
  return out;
}

// A node's stored values as one MAPI buffer, for handing to another object.
HRESULT valuesOf(const PropMap& props, ULONG* count, LPSPropValue* out) {
  *count = 0;
  *out = nullptr;
  SPropValue* vals = nullptr;
  // At least one SPropValue is allocated, so an empty map still yields a buffer. Each value's
  // memory is chained to vals, so one MAPIFreeBuffer frees everything, including on the failure
  // path below.
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<std::size_t>(1, props.size())),
                                      reinterpret_cast<void**>(&vals));
      FAILED(hr))
    return hr;
  ULONG n = 0;
  for (const auto& [id, p] : props) {
    // Asking with the value's own tag means no coercion: the value goes out in its stored type.
    if (HRESULT hr = toSPropValue(p, p.tag, vals[n], vals); FAILED(hr)) {
      MAPIFreeBuffer(vals);
      return hr;
    }
    ++n;
  }
  *count = n;
  *out = vals;
  return S_OK;
}

HRESULT setValues(IMAPIProp* dest, const PropMap& props) {
  ULONG n = 0;
  LPSPropValue vals = nullptr;
  if (HRESULT hr = valuesOf(props, &n, &vals); FAILED(hr)) return hr;
  LPSPropProblemArray problems = nullptr;
  // Values the destination computes itself are refused there one by one; that is no failure.
  HRESULT hr = n ? dest->SetProps(n, vals, &problems) : S_OK;
  // The problems array and the values are freed whatever the result; only the SetProps result
  // itself is passed back.
  MAPIFreeBuffer(problems);
  MAPIFreeBuffer(vals);
  return hr;
}

// Spooled values go over through the destination's streams, a piece at a time.
HRESULT streamValues(IMAPIProp* dest, const SpooledValues& spooled) {
  // Values are copied in pieces of at most 1 MiB, so a spooled value never has to fit in memory
  // whole. For a 2.5 MiB value the pieces are 1 MiB, 1 MiB and 0.5 MiB.
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
  std::string piece;
  for (const auto& [id, v] : spooled) {
    ComPtr<IStream> s;
    if (HRESULT hr = dest->OpenProperty(v.tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN*>(s.Out()));
        FAILED(hr))
      return hr;
    for (std::uint64_t at = 0; at < v.size; at += piece.size()) {
      piece.resize(static_cast<std::size_t>(std::min(kPiece, v.size - at)));
      // A non-zero return from the spool's read counts as failure and stops the copy.
      if (v.spool->read(piece.data(), piece.size(), at)) return STG_E_READFAULT;
      if (HRESULT hr = mapi::WriteWholeStream(s.get(), piece); FAILED(hr)) return hr;
    }
    // Each stream is committed before the next value is opened, so a failure on a later value
    // leaves earlier ones written.
    if (HRESULT hr = s->Commit(0); FAILED(hr)) return hr;
  }
  return S_OK;
}

// Recipients and attachments of a message into any other message, through its interface only.
HRESULT copyPartsTo(const MessageNode& m, IMessage* dest, bool recips, bool attachs) {
  if (recips) {
    LPADRLIST list = nullptr;
    // The list is sized for every recipient, but cEntries grows only as each entry is filled.
    // After a failed entry, FreePadrlist releases just the filled ones.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(m.recipients.size())), reinterpret_cast<void**>(&list));
        FAILED(hr))
      return hr;
    list->cEntries = 0;
    HRESULT hr = S_OK;
    for (const auto& [rowid, props] : m.recipients) {
      ADRENTRY& e = list->aEntries[list->cEntries];
      e.ulReserved1 = 0;
      if (FAILED(hr = valuesOf(props, &e.cValues, &e.rgPropVals))) break;
      ++list->cEntries;
    }
    if (SUCCEEDED(hr)) hr = dest->ModifyRecipients(0, list);  // the copy replaces what was there
    FreePadrlist(list);
    if (FAILED(hr)) return hr;
  }
  if (attachs) {
    for (const auto& [num, a] : m.attachments) {
      ComPtr<IAttach> att;
      ULONG n = 0;
      // The destination numbers the new attachment itself; this message's attachment numbers are
      // not carried over.
      if (HRESULT hr = dest->CreateAttach(nullptr, 0, &n, att.Out()); FAILED(hr)) return hr;
      if (HRESULT hr = setValues(att.get(), a.props); FAILED(hr)) return hr;
      if (HRESULT hr = streamValues(att.get(), a.spooled); FAILED(hr)) return hr;
      if (a.embedded) {
        ComPtr<IUnknown> unk;
        if (HRESULT hr = att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, unk.Out());
            FAILED(hr))
          return hr;
        auto* embedded = static_cast<IMessage*>(unk.get());
        // The embedded message is copied recursively and saved into its attachment before that
        // attachment is saved, so the attachment's save carries the filled message.
        if (HRESULT hr = copyMessageTo(*a.embedded, embedded); FAILED(hr)) return hr;
        if (HRESULT hr = embedded->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) return hr;
      }
      if (HRESULT hr = att->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

}  // namespace

// Properties go first, then streamed values, then recipients and attachments. Each stage stops at
// its first failure, and changes already made to dest stay there.
HRESULT copyMessageTo(const MessageNode& m, IMessage* dest) {
  if (HRESULT hr = setValues(dest, m.props); FAILED(hr)) return hr;
  if (HRESULT hr = streamValues(dest, m.spooled); FAILED(hr)) return hr;
  return copyPartsTo(m, dest, true, true);
}

// A non-zero id means the message was opened from the file: its version is taken for conflict
// checks at save, and what it holds is marked as stored.
LocalMessage::LocalMessage(std::shared_ptr<LocalStore> store, ObjectId id, ObjectId folder, MessageNode node,
                           bool writable, LargeValues inFile)
    : PropCore(std::move(store), writable), id_(id), folder_(folder), node_(std::move(node)), inFile_(std::move(inFile)) {
  if (id_) {
    version_ = store_->version(id_);
    inStore_ = true;
    noteStored();
  }
}

// Marks as unchanged the values the file already holds in full: large props, values still in the
// file, and spooled ones. storedAt_ records the core's rollbacks() count, so save can tell later
// whether a write was undone since.
void LocalMessage::noteStored() {
  asStored_.clear();
  storedAt_ = store_->core().rollbacks();
  for (const auto& [id, p] : node_.props)
    if (p.b.size() >= kLargeValue) asStored_.insert(id);
  for (const auto& [id, v] : inFile_) asStored_.insert(id);
  for (const auto& [id, v] : node_.spooled) asStored_.insert(id);
}

// Loads values still in the file into the node, either all of them (null tags) or just the ones
// asked for. Each entry is dropped from inFile_ before loading, so a value the core no longer has
// is simply forgotten.
void LocalMessage::readInFile(LPSPropTagArray tags) {
  if (inFile_.empty()) return;
  auto take = [&](std::uint16_t id) {
    auto it = inFile_.find(id);
    if (it == inFile_.end()) return;
    inFile_.erase(it);
    if (auto p = store_->core().loadProp(id_, id)) node_.props[id] = std::move(*p);
  };
  if (!tags) {
    while (!inFile_.empty()) take(inFile_.begin()->first);
    return;
  }
  for (ULONG k = 0; k < tags->cValues; ++k) take(propIdOf(tags->aulPropTag[k]));
}

std::optional<PropCore::InFile> LocalMessage::valueInFile(std::uint16_t id) {
  auto it = inFile_.find(id);
  if (it == inFile_.end()) return std::nullopt;
  return InFile{id_, it->second};
}

std::optional<SpooledValue> LocalMessage::valueSpooled(std::uint16_t id) {
  auto it = node_.spooled.find(id);
  if (it == node_.spooled.end()) return std::nullopt;
  return it->second;
}

// A value now spooled supersedes every other form of it, and it is no longer known to match the
// file.
bool LocalMessage::holdSpooled(std::uint16_t id, const SpooledValue& v) {
  asStored_.erase(id);
  inFile_.erase(id);
  node_.props.erase(id);
  node_.spooled[id] = v;
  return true;
}

// An embedded message: it has no id or folder and is saved into its owning attachment, never into
// the file directly.
LocalMessage::LocalMessage(std::shared_ptr<LocalStore> store, ComPtr<LocalAttach> owner, MessageNode node,
                           bool writable)
    : PropCore(std::move(store), writable), node_(std::move(node)), owner_(std::move(owner)) {}

std::vector<Prop> LocalMessage::computed() {
  std::vector<Prop> out;
  // Identity properties only apply to a message that lives in a folder. Before its first save id_
  // is 0, and the entry ID and record key are left out.
  if (!owner_) {
    if (id_) {
      out.push_back(makeBinary(PR_ENTRYID, store_->entryIdOf(id_)));
      out.push_back(makeBinary(PR_RECORD_KEY, store_->entryIdOf(id_)));
    }
    out.push_back(makeBinary(PR_PARENT_ENTRYID, store_->entryIdOf(folder_)));
    out.push_back(makeBinary(PR_STORE_ENTRYID, store_->storeEntryId()));
    const auto& uid = store_->core().uid();
    out.push_back(makeBinary(PR_STORE_RECORD_KEY, std::string(reinterpret_cast<const char*>(uid.data()), 16)));
  }
  out.push_back(makeLong(PR_OBJECT_TYPE, MAPI_MESSAGE));
  out.push_back(makeLong(PR_ACCESS_LEVEL, writable_ ? MAPI_MODIFY : 0));
  out.push_back(makeLong(PR_ACCESS, MAPI_ACCESS_READ | (writable_ ? MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE : 0)));
  return out;
}

void LocalMessage::beforeRead(LPSPropTagArray tags) {
  // A new message takes its id at its first save; asked for its entry ID earlier, it takes it
  // then. Reading anything else writes nothing.
  if (owner_ || id_ || !tags) return;
  for (ULONG k = 0; k < tags->cValues; ++k) {
    ULONG id = PROP_ID(tags->aulPropTag[k]);
    if (id == PROP_ID(PR_ENTRYID) || id == PROP_ID(PR_RECORD_KEY)) {
      id_ = store_->core().reserveId();
      return;
    }
  }
}

// Recipients and attachments are named as object properties only when the message has some.
std::vector<ULONG> LocalMessage::objectTags() {
  // Listed only while there is something in them, as a message store lists them.
  std::vector<ULONG> out;
  if (!node_.recipients.empty()) out.push_back(PR_MESSAGE_RECIPIENTS);
  if (!node_.attachments.empty()) out.push_back(PR_MESSAGE_ATTACHMENTS);
  return out;
}

// These four are derived at save or from access rights, so callers cannot set them.
bool LocalMessage::isReadOnly(std::uint16_t id) {
  switch (id) {
    case PROP_ID(PR_MESSAGE_SIZE):
    case PROP_ID(PR_HASATTACH):
    case PROP_ID(PR_ACCESS):
    case PROP_ID(PR_ACCESS_LEVEL):
      return true;
    default:
      return PropCore::isReadOnly(id);
  }
}

// A written value replaces any stored, in-file or spooled form under the same id, so the next save
// writes it in full. A caller-set modification time is remembered so that computeOnSave keeps it.
HRESULT LocalMessage::write(std::vector<Prop> props) {
  for (auto& p : props) {
    if (propIdOf(p.tag) == PROP_ID(PR_LAST_MODIFICATION_TIME)) modificationTimeSet_ = true;
    asStored_.erase(propIdOf(p.tag));
    inFile_.erase(propIdOf(p.tag));
    node_.spooled.erase(propIdOf(p.tag));
    node_.props[propIdOf(p.tag)] = std::move(p);
  }
  return S_OK;
}

HRESULT LocalMessage::remove(const std::vector<std::uint16_t>& ids) {
  for (auto id : ids) {
    node_.props.erase(id);
    node_.spooled.erase(id);
    asStored_.erase(id);
    inFile_.erase(id);
  }
  return S_OK;
}

// Fills in the derived properties just before a save. Creation time and search key are set only
// when absent, and the modification time unless the caller set it since the last save. HASATTACH
// and the message flags follow the attachments and the associated bit. For example, flags holding
// MSGFLAG_HASATTACH on a message with no attachments lose that bit. The old size is erased before
// measuring so it is not counted in the new one; the new size includes in-file values and is
// capped at 0x7FFFFFFF.
void LocalMessage::computeOnSave() {
  std::int64_t now = nowFiletime();
  if (!node_.props.count(PROP_ID(PR_CREATION_TIME))) node_.props[PROP_ID(PR_CREATION_TIME)] = makeLong(PR_CREATION_TIME, now);
  if (!modificationTimeSet_ || !node_.props.count(PROP_ID(PR_LAST_MODIFICATION_TIME)))
    node_.props[PROP_ID(PR_LAST_MODIFICATION_TIME)] = makeLong(PR_LAST_MODIFICATION_TIME, now);
  if (!node_.props.count(PROP_ID(PR_SEARCH_KEY))) node_.props[PROP_ID(PR_SEARCH_KEY)] = makeBinary(PR_SEARCH_KEY, randomKey());
  bool hasAttach = !node_.attachments.empty();
  node_.props[PROP_ID(PR_HASATTACH)] = makeLong(PR_HASATTACH, hasAttach ? 1 : 0);
  auto& flags = node_.props[PROP_ID(PR_MESSAGE_FLAGS)];
  ULONG f = PROP_TYPE(flags.tag) == PT_LONG ? static_cast<ULONG>(flags.i) : 0;
  f = hasAttach ? (f | MSGFLAG_HASATTACH) : (f & ~MSGFLAG_HASATTACH);
  f = node_.associated ? (f | MSGFLAG_ASSOCIATED) : (f & ~MSGFLAG_ASSOCIATED);
  flags = makeLong(PR_MESSAGE_FLAGS, f);
  node_.props.erase(PROP_ID(PR_MESSAGE_SIZE));
  std::size_t size = messageSize(node_) + 4;
  for (const auto& [id, v] : inFile_) size += v.size;
  node_.props[PROP_ID(PR_MESSAGE_SIZE)] = makeLong(PR_MESSAGE_SIZE, static_cast<std::int64_t>(std::min<std::size_t>(size, 0x7FFFFFFF)));
}

HRESULT LocalMessage::SaveChanges(ULONG ulFlags) {
  HRESULT hr = save(ulFlags);
  // A batch counts the saves of messages of folders, the ones that reach the file.
  if (!owner_) store_->saveDone(hr);
  return hr;
}

HRESULT LocalMessage::save(ULONG ulFlags) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    computeOnSave();
    // An embedded message hands its node to the owning attachment; nothing reaches the file until
    // that attachment and its message are saved.
    if (owner_) {
      owner_->takeEmbedded(node_);
      modificationTimeSet_ = false;
      return S_OK;
    }
    StoreCore& core = store_->core();
    bool created = false;
    {
      Transaction t(core.db());
      auto folder = core.object(folder_);
      // The folder must still exist; a message whose folder is gone cannot be saved.
      if (!folder || folder->kind != Kind::Folder) return MAPI_E_OBJECT_DELETED;
      if (id_) {
        auto row = core.object(id_);
        if (row) {
          if (row->kind != Kind::Message || row->parent != folder_) {
            // Moved away since it was opened: save where it is now.
            if (!row->parent || row->kind != Kind::Message) return MAPI_E_OBJECT_DELETED;
            // The message was moved into another folder while open: it follows the move rather
            // than failing.
            folder_ = *row->parent;
          }
          // A version that moved on means another opener saved. That is refused unless FORCE_SAVE
          // is given. A changed rollbacks() count means a write undone since noteStored; in either
          // case the values marked as stored may no longer match the file.
          const bool unsure = store_->version(id_) != version_ || core.rollbacks() != storedAt_;
          if (store_->version(id_) != version_ && !(ulFlags & FORCE_SAVE)) return MAPI_E_OBJECT_CHANGED;
          if (unsure) {
            // Saved by another since, or a write undone: what the file holds is unknown here, so
            // the values still in it are read and written whole like the rest.
            readInFile(nullptr);
            asStored_.clear();
          }
          // The attachments are written anew: what they left in the file goes along. Gone from
          // the file, it was replaced by another's save of the parts.
          if (partsChanged_) {
            try {
              // Attachments are rewritten as a whole, so their in-file values are loaded first. If
              // they have vanished, another save replaced the parts, and this save reports a
              // conflict.
              core.readInFile(node_);
            } catch (const DbError&) {
              return MAPI_E_OBJECT_CHANGED;
            }
          }
        } else if (inStore_) {
          return MAPI_E_OBJECT_DELETED;
        } else {
          // The id was reserved earlier (an entry ID was read before the first save); the object
          // row is created under that id now.
          core.insertObjectAs(id_, Kind::Message, folder_, node_.associated ? 1 : 0);
          created = true;
        }
        // Parts are rewritten when they changed or the message is new; asStored_ lets the core
        // skip values the file already holds.
        core.saveMessage(id_, folder_, node_, partsChanged_ || created, asStored_);
      } else {
        // First save with no reserved id: saveMessage assigns the id.
        id_ = core.saveMessage(0, folder_, node_);
        created = true;
      }
      t.commit();
    }
    inStore_ = true;
    noteStored();
    modificationTimeSet_ = false;
    partsChanged_ = false;
    // The state is updated only after commit, so a failed save leaves the object as it was and can
    // be retried.
    if (ulFlags & KEEP_OPEN_READONLY) writable_ = false;
    store_->bumpVersion(id_);
    version_ = store_->version(id_);
    // The change hook runs inside the lock after the commit, with created or modified chosen from
    // the path taken above.
    store_->messageSaved(folder_, id_, node_.associated, created ? fnevObjectCreated : fnevObjectModified);
    return S_OK;
  });
}

HRESULT LocalMessage::openExtra(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) {
  // Only table access is supported, and only for the attachment and recipient object properties.
  if (*iid != IID_IMAPITable) return MAPI_E_NO_SUPPORT;
  LPMAPITABLE t = nullptr;
  HRESULT hr;
  if (tag == PR_MESSAGE_ATTACHMENTS)
    hr = GetAttachmentTable(flags & MAPI_UNICODE, &t);
  else if (tag == PR_MESSAGE_RECIPIENTS)
    hr = GetRecipientTable(flags & MAPI_UNICODE, &t);
  else
    return MAPI_E_NO_SUPPORT;
  *out = t;
  return hr;
}

HRESULT LocalMessage::GetAttachmentTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    std::vector<std::vector<Prop>> rows;
    for (const auto& [num, a] : node_.attachments) {
      std::vector<Prop> row;
      appendRowValues(a.props, row);
      // The data is had through the attachment.
      std::erase_if(row, [](const Prop& p) { return propIdOf(p.tag) == PROP_ID(PR_ATTACH_DATA_BIN); });
      row.push_back(makeLong(PR_ATTACH_NUM, num));
      row.push_back(makeBinary(PR_INSTANCE_KEY, store_->instanceKey(num)));
      row.push_back(makeLong(PR_OBJECT_TYPE, MAPI_ATTACH));
      row.push_back(makeLong(PR_ATTACH_SIZE, static_cast<std::int64_t>(attachSize(a))));
      rows.push_back(std::move(row));
    }
    // Rows are built from the in-memory node, so unsaved changes to this message appear in the
    // table.
    return snapshotTable(PR_INSTANCE_KEY, rows, lppTable);
  });
}

HRESULT LocalMessage::OpenAttach(ULONG ulAttachmentNum, LPCIID, ULONG ulFlags, LPATTACH* lppAttach) {
  if (!lppAttach) return MAPI_E_INVALID_PARAMETER;
  *lppAttach = nullptr;
  if ((ulFlags & MAPI_MODIFY) && !writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    auto it = node_.attachments.find(ulAttachmentNum);
    if (it == node_.attachments.end()) return MAPI_E_NOT_FOUND;
    // An attachment is writable only if the message is, and only when MAPI_MODIFY or
    // MAPI_BEST_ACCESS is asked.
    bool w = writable_ && (ulFlags & (MAPI_MODIFY | MAPI_BEST_ACCESS));
    // The attachment works on a clone; the message's node changes only when the attachment hands
    // itself back through takeAttachment.
    AttachNode node = cloneAttach(it->second);
    // One that may be changed and handed back holds its values: the file's may be replaced by then.
    if (w) store_->core().readInFile(node);
    ComPtr<LocalAttach> a =
        MakeComObject<LocalAttach>(store_, ComPtr<LocalMessage>(this), ulAttachmentNum, std::move(node), w);
    *lppAttach = a.Detach();
    return S_OK;
  });
}

HRESULT LocalMessage::CreateAttach(LPCIID, ULONG, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) {
  if (!lppAttach) return MAPI_E_INVALID_PARAMETER;
  *lppAttach = nullptr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    // The attachment joins the message at its own SaveChanges; its number is held by a
    // placeholder until then so that two new attachments never share one.
    std::uint32_t num = node_.attachments.empty() ? 0 : node_.attachments.rbegin()->first + 1;
    // The number is one above both the highest existing number and every number already handed
    // out; with attachments {0, 1} and pending {2}, the new one gets 3.
    for (std::uint32_t n : pendingNums_) num = std::max(num, n + 1);
    pendingNums_.push_back(num);
    ComPtr<LocalAttach> a = MakeComObject<LocalAttach>(store_, ComPtr<LocalMessage>(this), num, AttachNode{}, true);
    if (lpulAttachmentNum) *lpulAttachmentNum = num;
    *lppAttach = a.Detach();
    return S_OK;
  });
}

HRESULT LocalMessage::DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    if (!node_.attachments.erase(ulAttachmentNum)) return MAPI_E_NOT_FOUND;
    partsChanged_ = true;
    return S_OK;
  });
}

// Called when an attachment is saved: its node replaces any earlier one under that number, and the
// next save rewrites the parts.
void LocalMessage::takeAttachment(std::uint32_t num, const AttachNode& node) {
  node_.attachments[num] = cloneAttach(node);
  partsChanged_ = true;
}

HRESULT LocalMessage::GetRecipientTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    std::vector<std::vector<Prop>> rows;
    for (const auto& [rowid, r] : node_.recipients) {
      std::vector<Prop> row;
      appendRowValues(r, row);
      row.push_back(makeLong(PR_ROWID, rowid));
      row.push_back(makeBinary(PR_INSTANCE_KEY, store_->instanceKey(rowid)));
      row.push_back(makeLong(PR_OBJECT_TYPE, MAPI_MAILUSER));
      rows.push_back(std::move(row));
    }
    return snapshotTable(PR_INSTANCE_KEY, rows, lppTable);
  });
}

// Flags of 0 replace the whole list. MODRECIP_ADD gives each entry a new rowid above the highest.
// MODIFY and REMOVE need an existing PR_ROWID in each entry. The work is done on a copy, so an
// error part way through leaves the recipients unchanged.
HRESULT LocalMessage::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  if (ulFlags & ~(MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE)) return MAPI_E_UNKNOWN_FLAGS;
  if (!lpMods && ulFlags != 0) return MAPI_E_INVALID_PARAMETER;
  return guarded(*store_, [&]() -> HRESULT {
    auto recipients = node_.recipients;
    if (ulFlags == 0) recipients.clear();
    std::uint32_t next = recipients.empty() ? 0 : recipients.rbegin()->first + 1;
    ULONG n = lpMods ? lpMods->cEntries : 0;
    for (ULONG k = 0; k < n; ++k) {
      const ADRENTRY& e = lpMods->aEntries[k];
      if (e.cValues && !e.rgPropVals) return MAPI_E_INVALID_PARAMETER;
      std::vector<Prop> props = rowProps(e.cValues, e.rgPropVals);
      std::optional<std::uint32_t> rowid;
      for (const auto& p : props)
        if (p.tag == PR_ROWID) rowid = static_cast<std::uint32_t>(p.i);
      if (ulFlags & (MODRECIP_MODIFY | MODRECIP_REMOVE)) {
        if (!rowid) return MAPI_E_INVALID_PARAMETER;
        if (!recipients.count(*rowid)) return MAPI_E_NOT_FOUND;
        if (ulFlags & MODRECIP_REMOVE) {
          recipients.erase(*rowid);
          continue;
        }
      } else {
        rowid = next++;
      }
      PropMap row;
      for (auto& p : props) {
        if (p.tag == PR_ROWID) continue;
        // A text given in both widths (a row read with both columns): the wide one is whole,
        // the narrow one may have lost what its code page lacks.
        auto& slot = row[propIdOf(p.tag)];
        // When a wide text is already held for this id and the new value is of the same kind by
        // mapi::SameKind, the new value is dropped; for example a row with both PR_DISPLAY_NAME_W
        // and PR_DISPLAY_NAME_A keeps the wide one.
        const bool wideHeld = slot.tag != 0 && (PROP_TYPE(slot.tag) & ~MV_FLAG) == PT_UNICODE;
        if (!wideHeld || !mapi::SameKind(PROP_TYPE(slot.tag), PROP_TYPE(p.tag))) slot = std::move(p);
      }
      // A modified entry replaces its whole row; values left out are gone.
      recipients[*rowid] = std::move(row);
    }
    node_.recipients = std::move(recipients);
    partsChanged_ = true;
    return S_OK;
  });
}

HRESULT LocalMessage::SubmitMessage(ULONG) {
  if (!writable_ || owner_) return MAPI_E_NO_ACCESS;
  {
    // The lock covers only the flag change; SaveChanges takes it again itself and also reports to
    // the batch.
    LocalStore::Guard g(*store_);
    // Submitting without recipients is refused before any flag is set.
    if (node_.recipients.empty()) return MAPI_E_NO_RECIPIENTS;
    auto& flags = node_.props[PROP_ID(PR_MESSAGE_FLAGS)];
    ULONG f = PROP_TYPE(flags.tag) == PT_LONG ? static_cast<ULONG>(flags.i) : 0;
    flags = makeLong(PR_MESSAGE_FLAGS, f | MSGFLAG_SUBMIT);
  }
  return SaveChanges(KEEP_OPEN_READWRITE);
}

HRESULT LocalMessage::SetReadFlag(ULONG ulFlags) {
  return guarded(*store_, [&]() -> HRESULT {
    auto& flags = node_.props[PROP_ID(PR_MESSAGE_FLAGS)];
    ULONG old = PROP_TYPE(flags.tag) == PT_LONG ? static_cast<ULONG>(flags.i) : 0;
    ULONG now = applyReadFlag(old, ulFlags);
    flags = makeLong(PR_MESSAGE_FLAGS, now);
    // For a saved message the flag goes to the store at once, without the other pending changes.
    if (owner_ || !id_ || now == old) return S_OK;
    StoreCore& core = store_->core();
    auto row = core.object(id_);
    if (!row) return S_OK;  // never saved: the flag goes along at the first save
    Transaction t(core.db());
    core.setProp(id_, makeLong(PR_MESSAGE_FLAGS, now));
    t.commit();
    // The object's own version follows the bump only if it was current. A stale copy still meets
    // MAPI_E_OBJECT_CHANGED at its next save.
    bool current = store_->version(id_) == version_;
    store_->bumpVersion(id_);
    if (current) version_ = store_->version(id_);
    // The associated bit of the object row decides which contents table the change reaches.
    store_->messageSaved(*row->parent, id_, (row->flags & 1) != 0, fnevObjectModified);
    return S_OK;
  });
}

HRESULT LocalMessage::copyExtra(IMAPIProp* dest, const std::vector<ULONG>& excluded, ULONG) {
  bool recips = std::find(excluded.begin(), excluded.end(), PR_MESSAGE_RECIPIENTS) == excluded.end();
  bool attachs = std::find(excluded.begin(), excluded.end(), PR_MESSAGE_ATTACHMENTS) == excluded.end();
  // A destination of this class gets a direct node copy; any other destination goes through its
  // IMessage methods.
  auto* d = dynamic_cast<LocalMessage*>(dest);
  if (!d) {
    if (!recips && !attachs) return S_OK;
    ComPtr<IMessage> other;
    if (FAILED(dest->QueryInterface(IID_IMessage, other.OutVoid())) || !other) return MAPI_W_PARTIAL_COMPLETION;
    // Another kind of message gets the parts through its own calls, without this store's lock.
    MessageNode snapshot;
    try {
      LocalStore::Guard g(*store_);
      snapshot = cloneMessage(node_);
      if (attachs) store_->core().readInFile(snapshot);
    } catch (...) {
      return hrFromException(std::current_exception());
    }
    return copyPartsTo(snapshot, other.get(), recips, attachs);
  }
  if (!d->writable_) return MAPI_E_NO_ACCESS;
  // Both stores are locked together while the nodes are copied. The destination's recipients are
  // replaced, and attachments under the same numbers are overwritten.
  return guardedPair(*store_, *d->store_, [&]() -> HRESULT {
    if (recips) d->node_.recipients = node_.recipients;
    if (attachs)
      for (const auto& [num, a] : node_.attachments) {
        // Values this store left in its file go along in memory: the copy is saved elsewhere.
        AttachNode& copy = d->node_.attachments[num] = cloneAttach(a);
        store_->core().readInFile(copy);
      }
    // The destination rewrites its parts at its next save only when something was copied.
    d->partsChanged_ = d->partsChanged_ || recips || attachs;
    return S_OK;
  });
}

}  // namespace pst
