// Data types of the simulated IEC application: IEC declarations, named types and the memory
// layout an IEC compiler would choose (natural alignment).
#ifndef HOST_IEC_TYPES_H
#define HOST_IEC_TYPES_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rts.h"

namespace host {
namespace iec {

enum class Kind { Scalar, String, WString, Array, Struct, Enum, Alias, Pointer, Subrange };

struct Type;

struct Member {
    std::string name;
    const Type* type = nullptr;
    uint32_t offset = 0;
    RTS_IEC_HANDLE handle = 0;
};

struct Dim {
    int32_t lo = 0;
    int32_t hi = 0;
    uint32_t count() const { return static_cast<uint32_t>(static_cast<int64_t>(hi) - lo + 1); }
};

struct Type {
    Kind kind = Kind::Scalar;
    int32_t cls = TYPE3_NONE;  // class of the type description
    std::string name;          // declared name of a user type, empty for built-in and inline types
    uint32_t size = 0;
    uint32_t align = 1;
    uint32_t length = 0;       // characters of STRING(n) / WSTRING(n)
    std::vector<Dim> dims;     // ARRAY
    const Type* elem = nullptr;
    std::vector<Member> members;  // structure
    std::vector<IecEnumValue> enumValues;
    const Type* base = nullptr;   // alias target, enum base, subrange base, pointer target
    int64_t rangeLo = 0, rangeHi = 0;
    RTS_IEC_HANDLE handle = 0;
    bool callback = false;  // the built-in TCallback

    // Class the variable access reports for a node of this type (28 for every user type).
    int32_t rawClass() const { return name.empty() ? cls : TYPE3_USERDEF; }
    // The type that holds the layout (aliases resolved).
    const Type* resolved() const;
    uint32_t elementCount() const;
};

// Handles are never reused, so handles of an earlier application fail cleanly.
RTS_IEC_HANDLE NewNodeHandle();
RTS_IEC_HANDLE NewTypeHandle();
RTS_IEC_HANDLE NewMemberHandle();
bool IsNodeHandle(RTS_IEC_HANDLE h);
bool IsTypeHandle(RTS_IEC_HANDLE h);
bool IsMemberHandle(RTS_IEC_HANDLE h);

// Interned text that stays valid until the program ends.
const char* Intern(const std::string& text);

// The types of one application: named types from the description and the inline types of
// the declarations, each with its own handle.
class TypeTable {
public:
    // "types" object of the application description.
    bool load(const nlohmann::json& types, std::string* error);
    // An IEC declaration or a named type; nullptr with *error when it cannot be parsed.
    const Type* parse(const std::string& decl, std::string* error);
    const Type* byHandle(RTS_IEC_HANDLE h) const;
    const Member* member(RTS_IEC_HANDLE h) const;
    // Types in creation order (the type table of the variable access).
    const std::vector<Type*>& all() const { return m_order; }

private:
    static constexpr size_t kMaxDeclaration = 1024;
    static constexpr int kMaxNesting = 32;

    const Type* named(const std::string& name, std::string* error);
    const Type* callbackType(std::string* error);
    const Type* build(const std::string& decl, std::string* error);
    const Type* buildNamed(const std::string& name, const nlohmann::json& def, std::string* error);
    Type* add(std::unique_ptr<Type> t);
    bool layoutStruct(Type* t, const nlohmann::json& members, std::string* error);

    std::vector<std::unique_ptr<Type>> m_types;
    std::vector<Type*> m_order;
    std::map<std::string, const Type*> m_inline;     // canonical declaration -> type
    std::map<std::string, const Type*> m_named;      // upper-case name -> type
    std::map<std::string, std::string> m_namedCase;  // upper-case name -> declared name
    std::map<std::string, nlohmann::json> m_defs;    // upper-case name -> definition
    std::map<std::string, bool> m_building;          // recursion guard
    int m_depth = 0;                                 // nesting of the declaration being parsed
    std::map<RTS_IEC_HANDLE, const Type*> m_byHandle;
    std::map<RTS_IEC_HANDLE, const Member*> m_members;
};

// True for a type whose integers are signed (a subrange by its base type).
bool IsSignedType(const Type* t);

// Memory image <-> JSON. REAL/LREAL accept "inf", "-inf", "nan"; STRING is Latin-1 in memory.
bool WriteJsonValue(const Type* t, uint8_t* p, const nlohmann::json& v, std::string* error);
nlohmann::json ReadJsonValue(const Type* t, const uint8_t* p);

// Latin-1 <-> UTF-8 and UTF-16 <-> UTF-8 for the images.
std::string Latin1ToUtf8(const std::string& s);
std::string Utf8ToLatin1(const std::string& s);
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

// A JSON string of the UTF-8 text, in Latin-1 ('?' for what it lacks) within max bytes: quoted,
// escaped, and cut before the first character or escape that would not fit with the closing quote.
std::string JsonStringText(const std::string& utf8, size_t max);
// What a PLC program writes into a STRING(80) pair (max bytes, Latin-1) for a value given as JSON
// text, or as a plain text that the component then sends as a string, so that the value keeps its
// JSON type: JSON that fits stays as it is; a string that does not fit is cut inside its quotes
// (JsonStringText); a plain text becomes such a string, or stays as it is when only that keeps it
// whole. False for JSON of another type that does not fit: *out then holds a string of its text.
bool PairValueText(const std::string& utf8, std::string* out, size_t max = 80);

// An integer member of a JSON object within [lo, hi]; *out unchanged when absent. A number with a
// fraction, out of range or of another JSON type is refused with *error.
bool JsonInt(const nlohmann::json& obj, const char* key, int64_t lo, int64_t hi, int64_t* out, std::string* error);

std::string Upper(const std::string& s);
std::string Lower(const std::string& s);
std::string Trim(const std::string& s);

}  // namespace iec
}  // namespace host

#endif
