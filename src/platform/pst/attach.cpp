/*
 * Implements a message's attachment as a PropCore over an in-memory AttachNode. The node keeps
 * each value in one of three maps: plain values, values still in the store file (loaded by
 * readInFile) and spooled values. Changes stay in the node until SaveChanges hands it to the
 * parent message. An embedded message is kept as a MessageNode and is opened, created or copied
 * through PR_ATTACH_DATA_OBJ.
 */
#include <algorithm>

#include "platform/pst/objects.h"

namespace pst {

LocalAttach::LocalAttach(std::shared_ptr<LocalStore> store, ComPtr<LocalMessage> msg, std::uint32_t num,
                         AttachNode node, bool writable)
    : PropCore(std::move(store), writable), msg_(std::move(msg)), num_(num), node_(std::move(node)) {}

// PR_ATTACH_SIZE adds up all three kinds of stored value, so it also counts values not yet loaded
// from the file.
std::vector<Prop> LocalAttach::computed() {
  std::vector<Prop> out;
  out.push_back(makeLong(PR_ATTACH_NUM, num_));
  out.push_back(makeLong(PR_OBJECT_TYPE, MAPI_ATTACH));
  std::size_t size = 0;
  for (const auto& [id, p] : node_.props) size += valueSize(p);
  for (const auto& [id, v] : node_.inFile) size += v.size;
  size += spooledSize(node_.spooled);
  out.push_back(makeLong(PR_ATTACH_SIZE, static_cast<std::int64_t>(size)));
  out.push_back(makeLong(PR_ACCESS_LEVEL, writable_ ? MAPI_MODIFY : 0));
  return out;
}

bool LocalAttach::isReadOnly(std::uint16_t id) {
  return id == PROP_ID(PR_ATTACH_NUM) || id == PROP_ID(PR_ATTACH_SIZE) || id == PROP_ID(PR_ACCESS_LEVEL) ||
         PropCore::isReadOnly(id);
}

void LocalAttach::readInFile(LPSPropTagArray tags) {
  if (node_.inFile.empty()) return;
  // A null tag list loads every value still in the file; otherwise only the requested ids are
  // loaded.
  if (!tags) return store_->core().readInFile(node_);
  std::vector<std::uint16_t> ids;
  for (ULONG k = 0; k < tags->cValues; ++k) ids.push_back(propIdOf(tags->aulPropTag[k]));
  store_->core().readInFile(node_, &ids);
}

std::optional<PropCore::InFile> LocalAttach::valueInFile(std::uint16_t id) {
  auto it = node_.inFile.find(id);
  if (it == node_.inFile.end()) return std::nullopt;
  return InFile{node_.inFileOf, it->second};
}

// A written value replaces any in-file or spooled copy of its id, so the id stays in only one of
// the node's maps.
HRESULT LocalAttach::write(std::vector<Prop> props) {
  for (auto& p : props) {
    node_.inFile.erase(propIdOf(p.tag));
    node_.spooled.erase(propIdOf(p.tag));
    node_.props[propIdOf(p.tag)] = std::move(p);
  }
  return S_OK;
}

HRESULT LocalAttach::remove(const std::vector<std::uint16_t>& ids) {
  for (auto id : ids) {
    node_.props.erase(id);
    node_.spooled.erase(id);
    node_.inFile.erase(id);
  }
  return S_OK;
}

std::optional<SpooledValue> LocalAttach::valueSpooled(std::uint16_t id) {
  auto it = node_.spooled.find(id);
  if (it == node_.spooled.end()) return std::nullopt;
  return it->second;
}

bool LocalAttach::holdSpooled(std::uint16_t id, const SpooledValue& v) {
  node_.inFile.erase(id);
  node_.props.erase(id);
  node_.spooled[id] = v;
  return true;
}

// Nothing is written to the store here. The node is handed to the parent message through
// takeAttachment under the store's guard.
HRESULT LocalAttach::SaveChanges(ULONG) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    msg_->takeAttachment(num_, node_);
    return S_OK;
  });
}

// Keeps its own copy of m.
void LocalAttach::takeEmbedded(const MessageNode& m) { node_.embedded = std::make_shared<MessageNode>(cloneMessage(m)); }

HRESULT LocalAttach::openExtra(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) {
  if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || *iid != IID_IMessage) return MAPI_E_NO_SUPPORT;
  MessageNode node;
  // Without MAPI_CREATE, an existing embedded message opens as a copy. With MAPI_CREATE, a new one
  // starts with only the read and unsent flags, even when a message is already embedded.
  if (node_.embedded && !(flags & MAPI_CREATE)) {
    node = cloneMessage(*node_.embedded);
  } else if (flags & MAPI_CREATE) {
    node.props[PROP_ID(PR_MESSAGE_FLAGS)] = makeLong(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_UNSENT);
  } else {
    return MAPI_E_NOT_FOUND;
  }
  // The opened message is writable only when this attachment is writable and the caller asked for
  // modify or create.
  bool w = writable_ && (flags & (MAPI_MODIFY | MAPI_CREATE));
  ComPtr<LocalMessage> m = MakeComObject<LocalMessage>(store_, ComPtr<LocalAttach>(this), std::move(node), w);
  *out = static_cast<IMessage*>(m.Detach());
  return S_OK;
}

HRESULT LocalAttach::copyExtra(IMAPIProp* dest, const std::vector<ULONG>& excluded, ULONG) {
  // Excluding PR_ATTACH_DATA_OBJ skips the embedded message entirely.
  if (std::find(excluded.begin(), excluded.end(), PR_ATTACH_DATA_OBJ) != excluded.end()) return S_OK;
  std::optional<MessageNode> embedded;
  {
    // The copy is taken under the store's guard, and the destination is written only after the
    // guard is released.
    LocalStore::Guard g(*store_);
    if (node_.embedded) embedded = cloneMessage(*node_.embedded);
  }
  if (!embedded) return S_OK;
  // The destination makes its own embedded message; it may belong to another store or kind.
  ComPtr<IUnknown> unk;
  if (HRESULT hr = dest->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, unk.Out());
      FAILED(hr))
    return hr;
  auto* target = static_cast<IMessage*>(unk.get());
  if (HRESULT hr = copyMessageTo(*embedded, target); FAILED(hr)) return hr;
  return target->SaveChanges(KEEP_OPEN_READWRITE);
}

}  // namespace pst
