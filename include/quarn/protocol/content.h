#pragma once

// Content blocks of user and assistant messages. A message's "content" is a
// plain string or a list of block objects; DecodeContent turns it into typed
// blocks, each keeping the object it came from so it can be written back
// exactly as it arrived. A block's texts share the storage of that object's
// strings: a conversation's texts are held once, however many records read
// them.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

// Names a block kind: the block object's "type".
using ContentBlockType = jsonvalue::Text;

inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockImage = "image";
inline constexpr std::string_view kBlockDocument = "document";
inline constexpr std::string_view kBlockSearchResult = "search_result";
inline constexpr std::string_view kBlockResourceLink = "resource_link";
inline constexpr std::string_view kBlockThinking = "thinking";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";

namespace detail {
struct BlockAccess;
}

// What every block record shares: the object it was decoded from, sharing
// its nodes with it and never changed (a change goes to a copy).
class BlockRaw {
 public:
  // A new deep copy of the decoded object (an empty object when it had no
  // keys). The typed fields are not consulted; the caller may change it.
  jsonvalue::Object RawPayload() const;

 protected:
  jsonvalue::Object raw_;

 private:
  friend struct detail::BlockAccess;
};

// Typed fields read with StringValue: untrimmed, empty when the key is missing
// or holds no text; a string is shared with the raw object, not copied.
// JSON-text fields hold the key's value as compact JSON (exact numbers kept),
// empty when the key is missing or null.

struct TextBlock : BlockRaw {
  jsonvalue::Text Text;
  std::string_view Type() const { return kBlockText; }
};

struct ImageBlock : BlockRaw {
  jsonvalue::Text Data;
  jsonvalue::Text MIMEType;
  std::string_view Type() const { return kBlockImage; }
};

struct DocumentBlock : BlockRaw {
  jsonvalue::Text MIMEType;
  jsonvalue::Text Source;  // JSON text
  jsonvalue::Text Title;
  std::string_view Type() const { return kBlockDocument; }
};

struct SearchResultBlock : BlockRaw {
  jsonvalue::Text Query;
  jsonvalue::Text Source;
  jsonvalue::Text Title;
  jsonvalue::Text URL;
  jsonvalue::Text Snippet;
  std::string_view Type() const { return kBlockSearchResult; }
};

struct ResourceLinkBlock : BlockRaw {
  jsonvalue::Text Description;
  jsonvalue::Text Name;
  jsonvalue::Text URI;
  std::string_view Type() const { return kBlockResourceLink; }
};

struct ThinkingBlock : BlockRaw {
  jsonvalue::Text Thinking;
  jsonvalue::Text Signature;
  std::string_view Type() const { return kBlockThinking; }
};

struct ToolUseBlock : BlockRaw {
  jsonvalue::Text ID;
  jsonvalue::Text Name;
  jsonvalue::Text Input;  // JSON text

  // The input as an object: a new empty object when the input is missing,
  // not valid JSON or not an object. Numbers come back as native doubles
  // (not exact); copy the result before changing shared parts of it.
  jsonvalue::Object InputMap() const;
  std::string_view Type() const { return kBlockToolUse; }
};

struct ToolResultBlock : BlockRaw {
  jsonvalue::Text ToolUseID;
  jsonvalue::Text Content;  // JSON text
  bool IsError = false;
  jsonvalue::Text ErrorCode;
  jsonvalue::Text MIMEType;
  std::vector<std::string> AddedToolNames;  // the non-empty names, in order

  // As BlockRaw::RawPayload, with "error_code" set to ErrorCode when that is
  // not empty.
  jsonvalue::Object RawPayload() const;
  // The content when it is a JSON string; nullopt for anything else
  // (missing, a list of blocks, an object, a number).
  std::optional<std::string> ContentString() const;
  std::string_view Type() const { return kBlockToolResult; }
};

// Every other kind ("redacted_thinking", "server_tool_use", a missing type,
// a type that differs only in letter case): only its kind and its raw object,
// so it travels through the system untouched.
struct UnknownBlock : BlockRaw {
  ContentBlockType BlockType;  // the element's "type", possibly empty
  std::string_view Type() const { return BlockType; }
};

// One block of any kind, held by value.
class ContentBlock {
 public:
  using Variant =
      std::variant<TextBlock, ImageBlock, DocumentBlock, SearchResultBlock, ResourceLinkBlock,
                   ThinkingBlock, ToolUseBlock, ToolResultBlock, UnknownBlock>;
  template <class T>
  static constexpr bool IsRecord =
      std::is_same_v<T, TextBlock> || std::is_same_v<T, ImageBlock> ||
      std::is_same_v<T, DocumentBlock> || std::is_same_v<T, SearchResultBlock> ||
      std::is_same_v<T, ResourceLinkBlock> || std::is_same_v<T, ThinkingBlock> ||
      std::is_same_v<T, ToolUseBlock> || std::is_same_v<T, ToolResultBlock> ||
      std::is_same_v<T, UnknownBlock>;

  ContentBlock() : v_(UnknownBlock{}) {}  // an unknown block with an empty kind
  template <class T>
  requires IsRecord<std::remove_cvref_t<T>> ContentBlock(T&& block)
      : v_(std::forward<T>(block)) {}  // NOLINT: implicit on purpose

  std::string_view Type() const;
  jsonvalue::Object RawPayload() const;
  // The block's own JSON form: its typed fields under their field names
  // ("Text", "MIMEType", "ID", ...), every field written, JSON texts embedded
  // (null when empty), the raw object left out.
  jsonvalue::Object ToMap() const;

  template <class T>
  bool Is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* Get() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

// A copy of the block as that record when it is of that kind; nullopt
// otherwise, and for a null pointer.
std::optional<TextBlock> AsTextBlock(const ContentBlock& block);
std::optional<TextBlock> AsTextBlock(const ContentBlock* block);
std::optional<ToolUseBlock> AsToolUseBlock(const ContentBlock& block);
std::optional<ToolUseBlock> AsToolUseBlock(const ContentBlock* block);
std::optional<ToolResultBlock> AsToolResultBlock(const ContentBlock& block);
std::optional<ToolResultBlock> AsToolResultBlock(const ContentBlock* block);

// Decodes a message's "content" value. A non-empty string gives one text
// block; a list gives one block per element that is a non-empty object, in
// order; anything else gives no blocks. Never fails.
std::vector<ContentBlock> DecodeContent(const jsonvalue::Value& content);
// One list element; nullopt when it is not an object or is an empty object.
std::optional<ContentBlock> DecodeContentBlock(const jsonvalue::Value& element);

}  // namespace quarn::protocol
