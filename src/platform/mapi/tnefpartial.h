#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/tnefformat.h"

namespace mapi::tnef {

// A TNEF stream read a piece at a time into a copy without its attachments' data and without
// the message's single string and binary properties of the IDs asked for: what a reader that
// takes the message's other properties needs of it, where the attachments and bodies come
// from elsewhere (a large file or body would otherwise be held for nothing). What is left out
// has its checksum checked all the same, so that a damaged stream is still refused; the copy's
// lengths, counts and checksums are those of what it holds. Whole() is false where the stream
// did not read as attributes and properties: then a decoder is to see all of it, and say what
// it makes of it.
class PartialStream {
 public:
  // Room for all of it is asked for at once (pages not written take no memory): a value of the
  // message grown by steps would be moved, and held twice while it is.
  PartialStream(std::uint64_t atMost, const std::vector<ULONG>& leftOut) {
    for (ULONG tag : leftOut) leftOut_.push_back(PROP_ID(tag));
    out_.reserve(static_cast<size_t>(atMost));
  }
  bool operator()(std::string_view piece) {
    while (!piece.empty() && ok_) {
      if (at_ != At::Data) {
        const size_t want = at_ == At::Head ? 6 : at_ == At::AttributeHead ? 9 : 2;
        piece.remove_prefix(Gather(piece, want));
        if (field_.size() == want) TakeField();
        continue;
      }
      if (left_ == 0) {
        EndData();
        continue;
      }
      if (!props_) {
        piece.remove_prefix(Pass(piece, dropping_));
        continue;
      }
      if (sub_ == Sub::Rest) {
        // Past the properties: kept, for the decoder to refuse as it would.
        pass_ = left_;
        piece.remove_prefix(Pass(piece, false));
        continue;
      }
      if (sub_ == Sub::Pass) {
        piece.remove_prefix(Pass(piece, passDrop_));
        if (pass_ == 0) AfterPass();
        continue;
      }
      const size_t want = sub_ == Sub::NameHead ? 20 : 4;
      if (want - field_.size() > left_) {
        ok_ = false;  // the properties run past their attribute
        break;
      }
      const size_t n = Gather(piece, want);
      sum_ = Checksum(piece.substr(0, n), sum_);
      left_ -= n;
      piece.remove_prefix(n);
      if (field_.size() == want) TakePropField();
    }
    return true;
  }
  bool Whole() const { return ok_ && at_ == At::AttributeHead && field_.empty(); }
  // The IDs asked for that the message's properties held, as they were left out.
  const std::vector<ULONG>& LeftOut() const { return found_; }
  std::string& Bytes() { return out_; }

 private:
  enum class At { Head, AttributeHead, Data, Sum };
  // Within the message's properties: the field or the run of bytes read next.
  enum class Sub { Count, PropHead, NameHead, NameId, NameLength, ValueCount, ValueLength, Pass, Rest };
  enum class Then { Value, NextItem, PropEnd };

  static std::uint32_t Le(std::string_view b) {
    std::uint32_t v = 0;
    for (size_t k = b.size(); k-- > 0;) v = (v << 8) | static_cast<BYTE>(b[k]);
    return v;
  }
  static void PutLe(std::string& to, size_t at, std::uint32_t v, size_t bytes) {
    for (size_t k = 0; k < bytes; ++k) to[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  size_t Gather(std::string_view piece, size_t want) {
    const size_t n = std::min(want - field_.size(), piece.size());
    field_.append(piece.substr(0, n));
    return n;
  }
  void Keep(std::string_view bytes) {
    out_.append(bytes);
    keptSum_ = Checksum(bytes, keptSum_);
    kept_ += bytes.size();
  }
  // Data bytes as they come, kept or left out; within the properties, at most the run asked for.
  size_t Pass(std::string_view piece, bool drop) {
    std::uint64_t most = std::min<std::uint64_t>(left_, piece.size());
    if (props_) most = std::min(most, pass_);
    const auto n = static_cast<size_t>(most);
    const std::string_view bytes = piece.substr(0, n);
    if (drop || props_) sum_ = Checksum(bytes, sum_);
    if (!drop && props_) Keep(bytes);
    if (!drop && !props_) out_.append(bytes);
    left_ -= n;
    if (props_) pass_ -= n;
    return n;
  }
  void PassThen(std::uint64_t n, bool drop, Then then) {
    if (n > left_) {
      ok_ = false;
      return;
    }
    sub_ = Sub::Pass;
    pass_ = n;
    passDrop_ = drop;
    then_ = then;
    if (n == 0) AfterPass();
  }
  void AfterPass() {
    switch (then_) {
      case Then::Value:
        StartValue();
        break;
      case Then::NextItem:
        if (--items_ > 0)
          sub_ = Sub::ValueLength;
        else
          PropEnd();
        break;
      case Then::PropEnd:
        PropEnd();
        break;
    }
  }
  void StartValue() {
    const ULONG base = type_ & ~MV_FLAG;
    const bool multiple = (type_ & MV_FLAG) != 0;
    if (const size_t fixed = FixedSize(base)) {
      if (multiple) {
        sub_ = Sub::ValueCount;
      } else {
        PassThen(std::max<size_t>(fixed, 4), false, Then::PropEnd);
      }
    } else if (VariableType(base)) {
      sub_ = Sub::ValueCount;
    } else {
      ok_ = false;
    }
  }
  void PropEnd() {
    if (dropProp_) {
      ++dropped_;
      if (std::find(found_.begin(), found_.end(), PROP_ID(type_ | id_ << 16)) == found_.end())
        found_.push_back(PROP_ID(type_ | id_ << 16));
    }
    sub_ = --propsLeft_ == 0 ? Sub::Rest : Sub::PropHead;
  }
  void TakePropField() {
    const std::uint32_t v = Le(field_);
    const bool keep = !dropProp_ || sub_ == Sub::PropHead;
    switch (sub_) {
      case Sub::Count:
        Keep(field_);
        countAt_ = out_.size() - 4;
        props0_ = propsLeft_ = v;
        sub_ = v == 0 ? Sub::Rest : Sub::PropHead;
        break;
      case Sub::PropHead: {
        type_ = v & 0xFFFF;
        const ULONG id = id_ = v >> 16;
        const ULONG base = type_ & ~MV_FLAG;
        dropProp_ = id < 0x8000 && !(type_ & MV_FLAG) &&
                    (base == PT_STRING8 || base == PT_UNICODE || base == PT_BINARY) &&
                    std::find(leftOut_.begin(), leftOut_.end(), id) != leftOut_.end();
        if (type_ & MV_INSTANCE) ok_ = false;
        if (!dropProp_) Keep(field_);
        if (id >= 0x8000)
          sub_ = Sub::NameHead;
        else
          StartValue();
        break;
      }
      case Sub::NameHead: {
        Keep(field_);
        const std::uint32_t kind = Le(std::string_view(field_).substr(16, 4));
        if (kind == MNID_ID)
          sub_ = Sub::NameId;
        else if (kind == MNID_STRING)
          sub_ = Sub::NameLength;
        else
          ok_ = false;
        break;
      }
      case Sub::NameId:
        Keep(field_);
        StartValue();
        break;
      case Sub::NameLength:
        Keep(field_);
        PassThen(std::uint64_t{v} + (4 - v % 4) % 4, false, Then::Value);
        break;
      case Sub::ValueCount:
        if (keep) Keep(field_);
        // A single value is one: the decoder refuses any other count, so the copy must not hide it.
        if (dropProp_ && v != 1) ok_ = false;
        if (VariableType(type_ & ~MV_FLAG)) {
          items_ = v;
          if (v == 0)
            PropEnd();
          else
            sub_ = Sub::ValueLength;
        } else {
          const size_t fixed = FixedSize(type_ & ~MV_FLAG);
          PassThen(std::uint64_t{v} * std::max<size_t>(fixed, 4), false, Then::PropEnd);
        }
        break;
      case Sub::ValueLength: {
        if (keep) Keep(field_);
        if (v > left_) {
          ok_ = false;
          break;
        }
        // The last value of a stream may stand without its padding.
        const std::uint64_t pad = std::min<std::uint64_t>((4 - v % 4) % 4, left_ - v);
        PassThen(v + pad, dropProp_, Then::NextItem);
        break;
      }
      case Sub::Pass:
      case Sub::Rest:
        break;
    }
    field_.clear();
  }
  void TakeField() {
    switch (at_) {
      case At::Head:
        ok_ = Le(std::string_view(field_).substr(0, 4)) == kSignature;
        out_.append(field_);
        at_ = At::AttributeHead;
        break;
      case At::AttributeHead: {
        const auto level = static_cast<BYTE>(field_[0]);
        const std::uint32_t id = Le(std::string_view(field_).substr(1, 4));
        ok_ = level == LVL_MESSAGE || level == LVL_ATTACHMENT;
        dropping_ = level == LVL_ATTACHMENT && id == attAttachData;
        props_ = level == LVL_MESSAGE && id == attMAPIProps && !leftOut_.empty();
        left_ = Le(std::string_view(field_).substr(5, 4));
        sum_ = keptSum_ = 0;
        kept_ = 0;
        headAt_ = out_.size();
        if (!dropping_) out_.append(field_);
        sub_ = Sub::Count;
        dropProp_ = false;
        dropped_ = 0;
        at_ = At::Data;
        break;
      }
      case At::Data:
        break;
      case At::Sum:
        if (props_) {
          ok_ = Le(field_) == sum_;
          // What is left says how much of it there is, and sums to its own checksum.
          const std::uint32_t count = props0_ - dropped_;
          for (size_t k = 0; k < 4; ++k)
            keptSum_ =
                static_cast<WORD>(keptSum_ - static_cast<BYTE>(out_[countAt_ + k]) + ((count >> (8 * k)) & 0xFF));
          PutLe(out_, countAt_, count, 4);
          PutLe(out_, headAt_ + 5, static_cast<std::uint32_t>(kept_), 4);
          std::string sum(2, '\0');
          PutLe(sum, 0, keptSum_, 2);
          out_.append(sum);
        } else if (dropping_) {
          ok_ = Le(field_) == sum_;
        } else {
          out_.append(field_);
        }
        at_ = At::AttributeHead;
        break;
    }
    field_.clear();
  }
  // The attribute's data has all come.
  void EndData() {
    // The properties must end with their attribute, as the decoder reads them.
    if (props_ && (sub_ != Sub::Rest || !field_.empty())) ok_ = false;
    at_ = At::Sum;
  }

  std::vector<ULONG> leftOut_;  // property IDs
  At at_ = At::Head;
  std::string field_;  // a fixed-size field as its bytes come
  bool dropping_ = false;
  std::uint64_t left_ = 0;
  WORD sum_ = 0;
  bool ok_ = true;
  std::string out_;
  // The message's properties, read one by one where some are left out.
  bool props_ = false;
  Sub sub_ = Sub::Count;
  Then then_ = Then::PropEnd;
  std::uint64_t pass_ = 0;
  bool passDrop_ = false;
  ULONG type_ = 0, id_ = 0;
  std::vector<ULONG> found_;
  bool dropProp_ = false;
  std::uint32_t items_ = 0, propsLeft_ = 0, props0_ = 0, dropped_ = 0;
  size_t headAt_ = 0, countAt_ = 0;
  std::uint64_t kept_ = 0;
  WORD keptSum_ = 0;
};

}  // namespace mapi::tnef
