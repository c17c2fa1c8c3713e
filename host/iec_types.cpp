// IEC declarations, named types and their memory layout.
#include "iec_types.h"

#include "plc_registry.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <regex>
#include <unordered_set>

namespace host {
namespace iec {

using nlohmann::json;

namespace {

// Turns IEC declarations into Type objects with size, alignment and handle, and uses them to move
// values between JSON and raw memory. TypeTable owns the types: load registers all definitions and
// then builds them through named, while parse serves inline declarations and calls itself for
// element and member types. Both keep what they built, so equal declarations share one type.
// WriteJsonValue and ReadJsonValue then walk such a type over a block of memory, with text
// converted between UTF-8, Latin-1 and UTF-16 on the way. The limit here caps a single structure
// or array at 256 MiB.
constexpr uint32_t kMaxImage = 256u * 1024u * 1024u;

// The three counters start in separate ranges, so a handle's value alone tells whether it means a
// node, a type or a member. They are shared by all type tables, so two tables never give out the
// same handle.
std::atomic<uint32_t> g_nextNode{0x01000001u};
std::atomic<uint32_t> g_nextType{0x40000001u};
std::atomic<uint32_t> g_nextMember{0x60000001u};

// The size also serves as the alignment of the scalar.
struct ScalarInfo {
    const char* name;
    int32_t cls;
    uint32_t size;
};

// The names are in upper case because FindScalar compares exactly. Several names may share a
// class, as DT and DATE_AND_TIME do. TypeTable::load refuses each of these names for a user type.
const ScalarInfo kScalars[] = {
    {"BOOL", TYPE3_BOOL, 1},     {"BIT", TYPE3_BIT, 1},           {"BYTE", TYPE3_BYTE, 1},
    {"WORD", TYPE3_WORD, 2},     {"DWORD", TYPE3_DWORD, 4},       {"LWORD", TYPE3_LWORD, 8},
    {"SINT", TYPE3_SINT, 1},     {"INT", TYPE3_INT, 2},           {"DINT", TYPE3_DINT, 4},
    {"LINT", TYPE3_LINT, 8},     {"USINT", TYPE3_USINT, 1},       {"UINT", TYPE3_UINT, 2},
    {"UDINT", TYPE3_UDINT, 4},   {"ULINT", TYPE3_ULINT, 8},       {"REAL", TYPE3_REAL, 4},
    {"LREAL", TYPE3_LREAL, 8},   {"TIME", TYPE3_TIME, 4},         {"DATE", TYPE3_DATE, 4},
    {"DT", TYPE3_DATEANDTIME, 4}, {"DATE_AND_TIME", TYPE3_DATEANDTIME, 4}, {"TOD", TYPE3_TIMEOFDAY, 4},
    {"TIME_OF_DAY", TYPE3_TIMEOFDAY, 4}, {"LTIME", TYPE3_LTIME, 8},
};

// Expects an upper-case name without surrounding spaces; nullptr when it is no scalar.
const ScalarInfo* FindScalar(const std::string& upper) {
    for (const auto& s : kScalars)
        if (upper == s.name) return &s;
    return nullptr;
}

// Rounds v up to a multiple of a, which must not be 0: for v = 5 and a = 4, (5 + 3) / 4 * 4 = 8,
// while 8 stays 8.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Makes the lookup key of a declaration: "Array [0..3] of Int" becomes "ARRAY[0..3]OFINT". The key
// is only for comparing; build needs the spaces and gets the original text.
std::string Squash(const std::string& s) {
    std::string r;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) r += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// Reads a decimal integer with an optional sign and spaces around it. *v is written only on
// success.
bool ParseInt(const std::string& text, int64_t* v) {
    std::string t = Trim(text);
    if (t.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    // A sign without digits is no number.
    if (i >= t.size()) return false;
    int64_t r = 0;
    for (; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        r = r * 10 + (t[i] - '0');
        // Tested after each digit, so r is at most 2^40 before the next multiplication by 10 and
        // cannot overflow.
        if (r > (int64_t{1} << 40)) return false;
    }
    *v = neg ? -r : r;
    return true;
}

// The classes allowed as the base of an enum or a subrange. BOOL, BIT and the time and date types
// are not among them.
bool IsIntegerClass(int32_t cls) {
    switch (cls) {
        case TYPE3_BYTE: case TYPE3_WORD: case TYPE3_DWORD: case TYPE3_LWORD: case TYPE3_SINT: case TYPE3_INT:
        case TYPE3_DINT: case TYPE3_LINT: case TYPE3_USINT: case TYPE3_UINT: case TYPE3_UDINT: case TYPE3_ULINT:
            return true;
        default:
            return false;
    }
}

bool IsSignedClass(int32_t cls) {
    return cls == TYPE3_SINT || cls == TYPE3_INT || cls == TYPE3_DINT || cls == TYPE3_LINT;
}

}  // namespace

// Subranges and enums have a class of their own that says nothing about the sign, so it is taken
// from their base: INT(0..100) is signed because INT is.
bool IsSignedType(const Type* t) {
    t = t->resolved();
    if (t->kind == Kind::Subrange && t->base) return IsSignedClass(t->base->cls);
    if (t->kind == Kind::Enum && t->base) return IsSignedClass(t->base->cls);
    return IsSignedClass(t->cls);
}

// Follows a chain of aliases to the type behind it. The chain ends because TypeTable::named
// refuses a type that contains itself.
const Type* Type::resolved() const {
    const Type* t = this;
    while (t->kind == Kind::Alias && t->base) t = t->base;
    return t;
}

// The product of all dimensions: [0..3, 1..2] gives 4 * 2 = 8. A type without dimensions gives 1.
uint32_t Type::elementCount() const {
    uint32_t n = 1;
    for (const auto& d : dims) n *= d.count();
    return n;
}

// The increment is atomic, so threads can ask for handles at the same time without a lock.
RTS_IEC_HANDLE NewNodeHandle() { return g_nextNode++; }
RTS_IEC_HANDLE NewTypeHandle() { return g_nextType++; }
RTS_IEC_HANDLE NewMemberHandle() { return g_nextMember++; }
// These tests look only at the range, not at whether the handle was ever given out. 0 lies in none
// of the ranges.
bool IsNodeHandle(RTS_IEC_HANDLE h) { return h >= 0x01000000u && h < 0x40000000u; }
bool IsTypeHandle(RTS_IEC_HANDLE h) { return h >= 0x40000000u && h < 0x60000000u; }
bool IsMemberHandle(RTS_IEC_HANDLE h) { return h >= 0x60000000u && h < 0x80000000u; }

// Returns a pointer that stays valid until the process ends, and the same one for equal texts.
// Elements of an unordered_set do not move when it grows, and nothing is ever removed.
const char* Intern(const std::string& text) {
    // The mutex and the set are never deleted, so interned texts can still be used while other
    // static objects are destroyed.
    static std::mutex* lock = new std::mutex;
    static auto* texts = new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> g(*lock);
    return texts->insert(text).first->c_str();
}

std::string Upper(const std::string& s) {
    std::string r(s);
    // The cast matters: std::toupper is undefined for negative values, which bytes from 0x80 can
    // have as a plain char.
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string Lower(const std::string& s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// For a text of nothing but spaces b reaches e, the second loop does not run and the result is
// empty.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// ---- Type table

Type* TypeTable::add(std::unique_ptr<Type> t) {
    // Every type enters the table here. The raw pointers in the index and in other types stay
    // valid because m_types owns the object on the heap, and its growth moves only the unique_ptr.
    t->handle = NewTypeHandle();
    Type* p = t.get();
    m_byHandle[p->handle] = p;
    m_order.push_back(p);
    m_types.push_back(std::move(t));
    return p;
}

const Type* TypeTable::byHandle(RTS_IEC_HANDLE h) const {
    auto it = m_byHandle.find(h);
    return it == m_byHandle.end() ? nullptr : it->second;
}

// Finds the members of named structures, which buildNamed registers; nullptr for an unknown
// handle.
const Member* TypeTable::member(RTS_IEC_HANDLE h) const {
    auto it = m_members.find(h);
    return it == m_members.end() ? nullptr : it->second;
}

// Works in two passes: first all definitions are registered, then they are built. A type may
// therefore use one that stands later in the description. Null means no types and is no error.
bool TypeTable::load(const json& types, std::string* error) {
    if (types.is_null()) return true;
    if (!types.is_object()) {
        *error = "\"types\" must be an object";
        return false;
    }
    for (auto it = types.begin(); it != types.end(); ++it) {
        std::string key = Upper(Trim(it.key()));
        // Names are compared without regard to case, so "Motor" and "MOTOR" are duplicates. The
        // spelling as written is kept in m_namedCase for the type's name and for messages.
        if (key.empty() || FindScalar(key) || m_defs.count(key)) {
            *error = "invalid or duplicate type name '" + it.key() + "'";
            return false;
        }
        m_defs[key] = it.value();
        m_namedCase[key] = Trim(it.key());
    }
    // Builds every type, even one that nothing uses, so a wrong definition is reported at load
    // time. Types already built as part of another come from the cache.
    for (auto& d : m_namedCase)
        if (!named(d.first, error)) return false;
    return true;
}

// Builds a type when it is first needed and returns the same object from then on. Expects the name
// in upper case, as load stores it.
const Type* TypeTable::named(const std::string& upperName, std::string* error) {
    auto it = m_named.find(upperName);
    if (it != m_named.end()) return it->second;
    auto def = m_defs.find(upperName);
    if (def == m_defs.end()) {
        *error = "unknown type '" + upperName + "'";
        return nullptr;
    }
    // The flag is set while the type is being built. If A has a member of type B and B one of type
    // A, the second request for A ends here instead of recursing forever.
    if (m_building[upperName]) {
        *error = "type '" + m_namedCase[upperName] + "' contains itself";
        return nullptr;
    }
    m_building[upperName] = true;
    const Type* t = buildNamed(m_namedCase[upperName], def->second, error);
    // Cleared after a failure too, so that a later request reports the real error again and not a
    // false cycle. A failed type is not cached.
    m_building[upperName] = false;
    if (t) m_named[upperName] = t;
    return t;
}

// Places the members in the order of the list, each at the next multiple of its alignment. BYTE,
// DINT, INT get the offsets 0, 4 and 8; the end at 10 is rounded up to the largest alignment, 4,
// so the size is 12.
bool TypeTable::layoutStruct(Type* t, const json& members, std::string* error) {
    uint32_t offset = 0, align = 1;
    for (const auto& m : members) {
        if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_string()) {
            *error = "member of '" + t->name + "' must be [\"name\", \"DECL\"]";
            return false;
        }
        Member mem;
        mem.name = Trim(m[0].get<std::string>());
        if (mem.name.empty()) {
            *error = "member without name in '" + t->name + "'";
            return false;
        }
        // Case is ignored because WriteJsonValue also finds members without regard to case; two
        // names differing only in case could not be told apart.
        for (const auto& other : t->members)
            if (Lower(other.name) == Lower(mem.name)) {
                *error = "duplicate member '" + mem.name + "' in '" + t->name + "'";
                return false;
            }
        // Can lead back into this function for a member that is itself a structure. The members so
        // far are in t, which is not yet in the table, so a failure leaves no half-built structure
        // there.
        mem.type = parse(m[1].get<std::string>(), error);
        if (!mem.type) return false;
        offset = AlignUp(offset, mem.type->align);
        mem.offset = offset;
        // Added in 64 bits, so the sum cannot wrap around before it is compared.
        if (uint64_t{offset} + mem.type->size > kMaxImage) {
            *error = "structure '" + t->name + "' too large";
            return false;
        }
        offset += mem.type->size;
        align = std::max(align, mem.type->align);
        mem.handle = NewMemberHandle();
        t->members.push_back(mem);
    }
    // The padding at the end keeps each element aligned when the structure is used in an array. A
    // structure without members has size 0 and alignment 1.
    t->align = align;
    t->size = AlignUp(offset, align);
    return true;
}

// The definition is tried as "struct", then "enum", then "alias", and the first key found decides.
// The result is entered into the table but cached by name only in the caller.
const Type* TypeTable::buildNamed(const std::string& name, const json& def, std::string* error) {
    auto t = std::make_unique<Type>();
    t->name = name;
    if (def.is_object() && def.contains("struct")) {
        if (!def["struct"].is_array()) {
            *error = "\"struct\" of '" + name + "' must be a list";
            return nullptr;
        }
        t->kind = Kind::Struct;
        t->cls = TYPE3_USERDEF;
        if (!layoutStruct(t.get(), def["struct"], error)) return nullptr;
        Type* p = add(std::move(t));
        // Done after the layout is complete: the index points into the members vector, and adding
        // a member afterwards could move its elements and leave the pointers dangling.
        for (auto& m : p->members) m_members[m.handle] = &m;
        return p;
    }
    if (def.is_object() && def.contains("enum")) {
        const Type* base = parse(def.value("base", std::string("INT")), error);
        if (!base) return nullptr;
        // An alias of an integer type is refused as well, since its kind is Alias and not Scalar.
        if (base->kind != Kind::Scalar || !IsIntegerClass(base->cls)) {
            *error = "base of enum '" + name + "' must be an integer type";
            return nullptr;
        }
        if (!def["enum"].is_object() || def["enum"].empty()) {
            *error = "\"enum\" of '" + name + "' must be an object of values";
            return nullptr;
        }
        t->kind = Kind::Enum;
        t->cls = TYPE3_ENUM;
        t->base = base;
        t->size = base->size;
        t->align = base->align;
        for (auto it = def["enum"].begin(); it != def["enum"].end(); ++it) {
            if (!it.value().is_number_integer()) {
                *error = "value of '" + it.key() + "' in enum '" + name + "' must be an integer";
                return nullptr;
            }
            // The entry holds only a pointer to the name, so the text is interned to outlive the
            // JSON.
            t->enumValues.push_back({Intern(it.key()), it.value().get<int64_t>()});
        }
        // Sorted by value. Names with the same value keep their order, and ReadJsonValue answers
        // with the first of them.
        std::stable_sort(t->enumValues.begin(), t->enumValues.end(),
                         [](const IecEnumValue& a, const IecEnumValue& b) { return a.value < b.value; });
        return add(std::move(t));
    }
    if (def.is_object() && def.contains("alias") && def["alias"].is_string()) {
        const Type* target = parse(def["alias"].get<std::string>(), error);
        if (!target) return nullptr;
        // The layout is copied, so size and alignment can be used without resolving the alias.
        // Elements, members and enum values are not copied and need resolved().
        t->kind = Kind::Alias;
        t->base = target;
        t->cls = target->cls;
        t->size = target->size;
        t->align = target->align;
        t->length = target->length;
        return add(std::move(t));
    }
    *error = "type '" + name + "' needs \"struct\", \"enum\" or \"alias\"";
    return nullptr;
}

// Looks for a declaration among the inline types, the finished named types and the definitions, in
// this order, and builds it only when all fail. The returned type belongs to the table.
const Type* TypeTable::parse(const std::string& decl, std::string* error) {
    // Bounded, so that a declaration can never exhaust the stack of the parser.
    if (decl.size() > kMaxDeclaration) {
        *error = "declaration longer than " + std::to_string(kMaxDeclaration) + " characters";
        return nullptr;
    }
    // Counts the parse calls that are open at the same time: "ARRAY[0..1] OF ARRAY[0..1] OF INT"
    // needs three levels, one per array and one for INT.
    if (m_depth >= kMaxNesting) {
        *error = "declaration nested deeper than " + std::to_string(kMaxNesting) + " levels";
        return nullptr;
    }
    std::string key = Squash(decl);
    if (key.empty()) {
        *error = "empty declaration";
        return nullptr;
    }
    auto it = m_inline.find(key);
    if (it != m_inline.end()) return it->second;
    auto n = m_named.find(key);
    if (n != m_named.end()) return n->second;
    // There is no return between here and the decrement below; one added there would lower the
    // allowed depth for good.
    ++m_depth;
    const Type* t = nullptr;
    // A definition in the application description comes before the built-in TCallback of the same
    // name.
    if (m_defs.count(key)) {
        t = named(key, error);
    } else if (key == "TCALLBACK") {
        t = callbackType(error);
    } else {
        t = build(decl, error);
        // Keyed without spaces and case, so "array[0..1] of int" later yields the same type and
        // handle. Failures are not kept.
        if (t && t->name.empty()) m_inline[key] = t;
    }
    --m_depth;
    return t;
}

// {instance, address of a code cell}: what a "_CBS" variable holds.
const Type* TypeTable::callbackType(std::string* error) {
    // The order matters: WriteCallback takes member 0 as the instance and member 1 as the code
    // cell.
    static const json def = {{"struct", json::array({json::array({"instance", "POINTER TO BYTE"}),
                                                    json::array({"code", "POINTER TO BYTE"})})}};
    const Type* t = buildNamed("TCallback", def, error);
    if (!t) return nullptr;
    // The object was created non-const in buildNamed, so writing through the cast is allowed. The
    // mark lets WriteJsonValue accept the short form with "function" or "cell".
    const_cast<Type*>(t)->callback = true;
    m_named["TCALLBACK"] = t;
    return t;
}

// Tries scalar, string, array, pointer and subrange in turn. The patterns see the upper-case text,
// while messages quote the declaration as written.
const Type* TypeTable::build(const std::string& declIn, std::string* error) {
    const std::string decl = Trim(declIn);
    const std::string up = Upper(decl);
    auto t = std::make_unique<Type>();
    if (const ScalarInfo* s = FindScalar(up)) {
        t->cls = s->cls;
        t->size = t->align = s->size;
        return add(std::move(t));
    }
    static const std::regex reString(R"(^(W?STRING)\s*(?:[\(\[]\s*(\d+)\s*[\)\]])?$)");
    static const std::regex reArray(R"(^ARRAY\s*\[([^\]]*)\]\s*OF\s+(.+)$)");
    static const std::regex rePointer(R"(^(POINTER|REFERENCE)\s+TO\s+(.+)$)");
    static const std::regex reRange(R"(^([A-Z]+)\s*\(\s*([-+]?\d+)\s*\.\.\s*([-+]?\d+)\s*\)$)");
    std::smatch m;
    if (std::regex_match(up, m, reString)) {
        // The length of a string declared without one.
        int64_t n = 80;
        if (m[2].matched && (!ParseInt(m[2].str(), &n) || n < 1 || n > 32767)) {
            *error = "invalid string length in '" + decl + "'";
            return nullptr;
        }
        bool wide = m[1].str() == "WSTRING";
        t->kind = wide ? Kind::WString : Kind::String;
        t->cls = wide ? TYPE3_WSTRING : TYPE3_STRING;
        t->length = static_cast<uint32_t>(n);
        // The length counts characters without the terminating zero, which is added here:
        // STRING(10) takes 11 bytes, WSTRING(10) takes 22.
        t->size = wide ? 2 * t->length + 2 : t->length + 1;
        t->align = wide ? 2 : 1;
        return add(std::move(t));
    }
    if (std::regex_match(up, m, reArray)) {
        std::string dims = m[1].str();
        // The element declaration is cut from the original text at the position found in the
        // upper-case one, which works because both have the same length. The search starts after
        // the bracket that closes the bounds.
        size_t pos = up.find("OF", up.find(']'));
        // The element comes first because its size is needed for the limit inside the loop.
        const Type* elem = parse(decl.substr(pos + 2), error);
        if (!elem) return nullptr;
        size_t start = 0;
        uint64_t count = 1;
        // Takes one "lo..hi" per round. The <= lets a comma at the end produce an empty last
        // piece, which is then refused as invalid bounds.
        while (start <= dims.size()) {
            size_t comma = dims.find(',', start);
            std::string d = dims.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t dots = d.find("..");
            int64_t lo = 0, hi = 0;
            if (dots == std::string::npos || !ParseInt(d.substr(0, dots), &lo) || !ParseInt(d.substr(dots + 2), &hi) ||
                hi < lo || lo < INT32_MIN || hi > INT32_MAX) {
                *error = "invalid array bounds in '" + decl + "'";
                return nullptr;
            }
            t->dims.push_back({static_cast<int32_t>(lo), static_cast<int32_t>(hi)});
            count *= static_cast<uint64_t>(hi - lo + 1);
            // Checked after every dimension, which keeps the product within 64 bits: it is at most
            // 2^28 before a dimension adds a factor of at most 2^32. An element of size 0 counts
            // as 1, so the number of elements is limited too.
            if (count * std::max<uint32_t>(elem->size, 1) > kMaxImage) {
                *error = "array '" + decl + "' too large";
                return nullptr;
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (t->dims.empty() || t->dims.size() > 3) {
            *error = "arrays have 1 to 3 dimensions: '" + decl + "'";
            return nullptr;
        }
        t->kind = Kind::Array;
        t->cls = TYPE3_ARRAY;
        t->elem = elem;
        // Elements follow each other without gaps, since a structure's size already includes its
        // padding.
        t->size = static_cast<uint32_t>(count * elem->size);
        t->align = elem->align;
        return add(std::move(t));
    }
    // The target is not parsed. A structure can therefore hold a pointer to its own type without
    // being taken for one that contains itself, and the target's name is not checked.
    if (std::regex_match(up, m, rePointer)) {
        t->kind = Kind::Pointer;
        t->cls = m[1].str() == "POINTER" ? TYPE3_POINTER : TYPE3_REFERENCE;
        t->size = t->align = sizeof(void*);
        return add(std::move(t));
    }
    if (std::regex_match(up, m, reRange)) {
        const ScalarInfo* s = FindScalar(m[1].str());
        int64_t lo = 0, hi = 0;
        // ParseInt refuses bounds beyond 2^40 in either direction, whatever the base could hold.
        if (!s || !IsIntegerClass(s->cls) || !ParseInt(m[2].str(), &lo) || !ParseInt(m[3].str(), &hi) || hi < lo) {
            *error = "invalid subrange '" + decl + "'";
            return nullptr;
        }
        t->kind = Kind::Subrange;
        t->cls = TYPE3_SUBRANGE;
        // The base is kept because the class of the subrange does not tell whether it is signed.
        t->base = parse(m[1].str(), error);
        t->size = t->align = s->size;
        t->rangeLo = lo;
        t->rangeHi = hi;
        return add(std::move(t));
    }
    *error = "unknown type '" + decl + "'";
    return nullptr;
}

// A missing key counts as success and leaves *out alone, so the caller puts the default there
// beforehand. *out is also unchanged on an error.
bool JsonInt(const json& obj, const char* key, int64_t lo, int64_t hi, int64_t* out, std::string* error) {
    if (!obj.is_object() || !obj.contains(key)) return true;
    const json& v = obj[key];
    bool ok = false;
    int64_t r = 0;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // A larger value would turn negative in the cast below and could then slip into the
        // allowed range.
        ok = u <= static_cast<uint64_t>(INT64_MAX);
        r = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        ok = true;
        r = v.get<int64_t>();
    } else if (v.is_number_float()) {
        // 5.0 is an integer; 5.5, 1e300 and NaN are not.
        const double d = v.get<double>();
        // The limits lie just inside the int64_t range of about 9.22e18, because casting a double
        // outside that range is undefined.
        ok = std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18;
        if (ok) r = static_cast<int64_t>(d);
    }
    if (!ok || r < lo || r > hi) {
        *error = std::string("\"") + key + "\" must be an integer " + std::to_string(lo) + " .. " + std::to_string(hi);
        return false;
    }
    *out = r;
    return true;
}

// ---- Text conversions

std::string Latin1ToUtf8(const std::string& s) {
    std::string r;
    // Read as unsigned char, so that bytes from 0x80 do not become negative. A Latin-1 byte is its
    // own code point: 0xE9 is written as C3 A9.
    for (unsigned char c : s) {
        if (c < 0x80) {
            r += static_cast<char>(c);
        } else {
            r += static_cast<char>(0xC0 | (c >> 6));
            r += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return r;
}

namespace {
// Next code point of UTF-8 text; invalid sequences give 0xFFFD and advance one byte.
uint32_t NextCodePoint(const std::string& s, size_t* i) {
    unsigned char c = static_cast<unsigned char>(s[*i]);
    // The number of bytes that follow, from the leading bits: 110 means one, 1110 two, 11110
    // three. A continuation byte in first place and other patterns give -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Besides a bad first byte this catches a sequence cut off by the end of the text, before the
    // loop below would read past it.
    if (n < 0 || *i + n >= s.size() + (n == 0 ? 1 : 0)) {
        ++*i;
        return n == 0 ? c : 0xFFFD;
    }
    // Keeps the payload bits of the first byte: the mask is 0x1F for one following byte, 0x0F for
    // two and 0x07 for three.
    uint32_t cp = n == 0 ? c : (c & (0x3F >> n));
    for (int k = 1; k <= n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[*i + k]);
        // Only the first byte is skipped, so the one that broke the sequence is read again: C3 41
        // gives 0xFFFD and then "A".
        if ((cc & 0xC0) != 0x80) {
            ++*i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    *i += n + 1;
    return cp > 0x10FFFF ? 0xFFFD : cp;
}
}  // namespace

// Each code point becomes one byte, and one above 0xFF becomes "?". So do invalid bytes, as they
// arrive as 0xFFFD.
std::string Utf8ToLatin1(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = NextCodePoint(s, &i);
        r += cp <= 0xFF ? static_cast<char>(cp) : '?';
    }
    return r;
}

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string r;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = NextCodePoint(s, &i);
        if (cp >= 0x10000) {
            // Split into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
            // give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            r += static_cast<char16_t>(0xD800 + (cp >> 10));
            r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            r += static_cast<char16_t>(cp);
        }
    }
    return r;
}

std::string Utf16ToUtf8(const std::u16string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // Joins a high half with the low half right after it and skips the second one. A half
        // without its partner falls to the next branch and becomes 0xFFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            r += static_cast<char>(cp);
        } else if (cp < 0x800) {
            r += static_cast<char>(0xC0 | (cp >> 6));
            r += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            r += static_cast<char>(0xE0 | (cp >> 12));
            r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            r += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            r += static_cast<char>(0xF0 | (cp >> 18));
            r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            r += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return r;
}

// Writes the text as a quoted JSON string of at most max Latin-1 characters, quotes included. It
// stops before the first character that does not fit whole, so an escape is never cut in two. The
// two quotes are written even when max is smaller than 2.
std::string JsonStringText(const std::string& utf8, size_t max) {
    std::string r = "\"";
    for (size_t i = 0; i < utf8.size();) {
        const size_t at = i;
        NextCodePoint(utf8, &i);
        // The character as the JSON library writes it inside a string, in Latin-1.
        const std::string quoted =
            Utf8ToLatin1(json(utf8.substr(at, i - at)).dump(-1, ' ', false, json::error_handler_t::replace));
        // quoted brings two quotes of its own, and one place is needed for the closing quote,
        // hence the - 1. With max = 5, "abcd" stops at d: 4 + 3 - 1 = 6, leaving abc in quotes.
        if (r.size() + quoted.size() - 1 > max) break;
        r.append(quoted, 1, quoted.size() - 2);
    }
    return r + "\"";
}

// The limit applies to the length in Latin-1. False is returned in one case only: JSON other than
// a string that is too long, where *out holds the beginning of its text as a string.
bool PairValueText(const std::string& utf8, std::string* out, size_t max) {
    const std::string latin = Utf8ToLatin1(utf8);
    // With exceptions turned off, text that is no JSON gives a discarded value.
    const json v = json::parse(utf8, nullptr, false);
    if (!v.is_discarded()) {
        if (latin.size() <= max) {
            *out = latin;
            return true;
        }
        // A JSON string is shortened by its content, so the result is still a valid JSON string.
        if (v.is_string()) {
            *out = JsonStringText(v.get<std::string>(), max);
            return true;
        }
        *out = JsonStringText(utf8, max);
        return false;
    }
    // A plain text: as a string; bare (the component sends a text that is no JSON as a string) when
    // only that fits whole.
    const std::string whole = JsonStringText(utf8, SIZE_MAX);
    *out = whole.size() <= max ? whole : latin.size() <= max ? latin : JsonStringText(utf8, max);
    return true;
}

// ---- JSON <-> memory

namespace {

// The bounds have different types because the largest ULINT does not fit into int64_t. A negative
// number is returned as its two's complement bits. A number with a fraction part, even 1.0, is
// refused.
bool JsonToInt(const json& v, int64_t lo, uint64_t hi, bool isSigned, uint64_t* bits, std::string* error) {
    if (v.is_boolean()) {
        *bits = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > hi) {
            *error = "value out of range";
            return false;
        }
        *bits = u;
        return true;
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        // The sign is tested first, since a negative number cast to unsigned would exceed every
        // upper bound.
        if (i < lo || (i >= 0 && static_cast<uint64_t>(i) > hi)) {
            *error = "value out of range";
            return false;
        }
        *bits = static_cast<uint64_t>(i);
        return true;
    }
    (void)isSigned;
    *error = "integer value expected";
    return false;
}

// Keeps the low bytes of bits. Copying with memcpy works at any address, aligned or not. A size
// other than 1, 2 or 4 writes 8 bytes.
void StoreBits(uint8_t* p, uint32_t size, uint64_t bits) {
    switch (size) {
        case 1: { uint8_t v = static_cast<uint8_t>(bits); std::memcpy(p, &v, 1); break; }
        case 2: { uint16_t v = static_cast<uint16_t>(bits); std::memcpy(p, &v, 2); break; }
        case 4: { uint32_t v = static_cast<uint32_t>(bits); std::memcpy(p, &v, 4); break; }
        default: std::memcpy(p, &bits, 8); break;
    }
}

// Fills the upper bits with zeros; signed types need SignExtend afterwards.
uint64_t LoadBits(const uint8_t* p, uint32_t size) {
    switch (size) {
        case 1: { uint8_t v; std::memcpy(&v, p, 1); return v; }
        case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
        default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
    }
}

// Casting to the signed type of the width spreads its sign bit: 0xFF with size 1 becomes -1, with
// size 2 it stays 255.
int64_t SignExtend(uint64_t bits, uint32_t size) {
    switch (size) {
        case 1: return static_cast<int8_t>(bits);
        case 2: return static_cast<int16_t>(bits);
        case 4: return static_cast<int32_t>(bits);
        default: return static_cast<int64_t>(bits);
    }
}

// JSON has no numbers for infinity and NaN, so these come as text, in any case. DoubleToJson
// writes the same words, and a value read can be written back.
bool JsonToDouble(const json& v, double* d, std::string* error) {
    if (v.is_number()) {
        *d = v.get<double>();
        return true;
    }
    if (v.is_string()) {
        std::string s = Lower(v.get<std::string>());
        if (s == "inf" || s == "+inf") { *d = std::numeric_limits<double>::infinity(); return true; }
        if (s == "-inf") { *d = -std::numeric_limits<double>::infinity(); return true; }
        if (s == "nan") { *d = std::numeric_limits<double>::quiet_NaN(); return true; }
    }
    *error = "number expected (or \"inf\", \"-inf\", \"nan\")";
    return false;
}

json DoubleToJson(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return d;
}

// Expects a resolved type of kind Scalar, Subrange or Pointer, or the base of an enum. Memory is
// written last, so a refused value leaves it unchanged.
bool WriteScalar(const Type* t, uint8_t* p, const json& v, std::string* error) {
    if (t->cls == TYPE3_REAL || t->cls == TYPE3_LREAL) {
        double d = 0;
        if (!JsonToDouble(v, &d, error)) return false;
        if (t->cls == TYPE3_REAL) {
            float f = static_cast<float>(d);
            std::memcpy(p, &f, 4);
        } else {
            std::memcpy(p, &d, 8);
        }
        return true;
    }
    bool isSigned = IsSignedType(t);
    uint32_t bitsWidth = t->size * 8;
    // Shifting the 64-bit limits down gives those of the type. For INT the shift is 48, which
    // leaves -32768 and 32767; for UINT it leaves 65535.
    const unsigned shift = 64 - bitsWidth;
    int64_t lo = isSigned ? (INT64_MIN >> shift) : 0;
    uint64_t hi = isSigned ? static_cast<uint64_t>(INT64_MAX >> shift) : (~uint64_t{0} >> shift);
    if (t->cls == TYPE3_BOOL || t->cls == TYPE3_BIT) hi = 255;
    if (t->kind == Kind::Subrange) {
        lo = t->rangeLo;
        // hi is unsigned and cannot hold a negative upper bound, so 0 stands in for it and the
        // signed comparison below decides.
        hi = t->rangeHi < 0 ? 0 : static_cast<uint64_t>(t->rangeHi);
    }
    // As a number, a pointer can only be set to 0.
    if (t->kind == Kind::Pointer) lo = 0, hi = 0;
    uint64_t bits = 0;
    if (!JsonToInt(v, lo, hi, isSigned, &bits, error)) return false;
    // For a range of -10..-5 the check in JsonToInt lets -3 and 0 pass; they are stopped here.
    if (t->kind == Kind::Subrange && SignExtend(bits, 8) > t->rangeHi) {
        *error = "value out of range";
        return false;
    }
    StoreBits(p, t->size, bits);
    return true;
}

// A TCallback from {"function": name, "instance": true|false|number, "cell": 0}: the instance and
// the address of a new code cell of the current application holding the function's code address
// ("cell": 0: a cell holding 0; no function: the second word 0).
bool WriteCallback(const Type* t, uint8_t* p, const json& v, std::string* error) {
    const plc::PlcFunction* f = nullptr;
    if (v.contains("function") && !v["function"].is_null()) {
        if (!v["function"].is_string()) return *error = "\"function\" must be a name", false;
        const std::string name = v["function"].get<std::string>();
        // An empty name counts as no function, like null or a missing key.
        if (!name.empty() && !(f = plc::FindByName(name))) return *error = "no PLC function " + name, false;
    }
    RTS_UINTPTR instance = 0;
    if (v.contains("instance")) {
        const json& i = v["instance"];
        if (i.is_boolean()) {
            // Only a function that belongs to a function block has an instance to take.
            if (i.get<bool>() && (!f || !f->fb)) return *error = "\"instance\": true needs a function block method", false;
            if (i.get<bool>()) instance = plc::InstanceOf(*f);
        } else if (i.is_number_unsigned() || (i.is_number_integer() && i.get<int64_t>() >= 0)) {
            instance = static_cast<RTS_UINTPTR>(i.get<uint64_t>());
        } else {
            return *error = "\"instance\" must be true, false or a number", false;
        }
    }
    RTS_UINTPTR* cell = nullptr;
    if (v.contains("cell")) {
        if (!v["cell"].is_number_integer() || v["cell"].get<int64_t>() != 0) return *error = "\"cell\" can only be 0", false;
        cell = plc::NewCodeCell(nullptr);
    } else if (f) {
        cell = plc::NewCodeCell(f->code);
    }
    // All checks are done by now, so an error above leaves the variable as it was. Without a cell
    // the second word is 0.
    const RTS_UINTPTR words[2] = {instance, reinterpret_cast<RTS_UINTPTR>(cell)};
    std::memcpy(p + t->members[0].offset, &words[0], sizeof(RTS_UINTPTR));
    std::memcpy(p + t->members[1].offset, &words[1], sizeof(RTS_UINTPTR));
    return true;
}

// Handles one dimension per call and recurses until the last one, where the elements are written.
// *index is the flat position at which this part of the array starts, and it is only read.
bool WriteArray(const Type* t, uint8_t* p, const json& v, size_t dim, uint32_t* index, std::string* error) {
    if (!v.is_array()) {
        *error = "list expected for an array";
        return false;
    }
    const uint32_t n = t->dims[dim].count();
    // Only too long a list is an error. With a shorter one the remaining elements keep their
    // values.
    if (v.size() > n) {
        *error = "too many array elements";
        return false;
    }
    // The number of elements one step in this dimension skips; the last dimension runs fastest.
    // With 2 by 3 elements, [1][2] lies at 1 * 3 + 2 = 5.
    uint32_t stride = 1;
    for (size_t d = dim + 1; d < t->dims.size(); ++d) stride *= t->dims[d].count();
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t at = *index + static_cast<uint32_t>(i) * stride;
        if (dim + 1 < t->dims.size()) {
            if (!WriteArray(t, p, v[i], dim + 1, &at, error)) return false;
        } else if (!WriteJsonValue(t->elem, p + static_cast<size_t>(at) * t->elem->size, v[i], error)) {
            return false;
        }
    }
    return true;
}

// The counterpart of WriteArray with the same element order, but it always returns every element,
// as nested lists.
json ReadArray(const Type* t, const uint8_t* p, size_t dim, uint32_t index) {
    json r = json::array();
    uint32_t stride = 1;
    for (size_t d = dim + 1; d < t->dims.size(); ++d) stride *= t->dims[d].count();
    for (uint32_t i = 0; i < t->dims[dim].count(); ++i) {
        uint32_t at = index + i * stride;
        if (dim + 1 < t->dims.size())
            r.push_back(ReadArray(t, p, dim + 1, at));
        else
            r.push_back(ReadJsonValue(t->elem, p + static_cast<size_t>(at) * t->elem->size));
    }
    return r;
}

}  // namespace

// p must point to at least the size of the type. An array or structure is written piece by piece,
// so after an error the parts before the faulty one already have their new values.
bool WriteJsonValue(const Type* tIn, uint8_t* p, const json& v, std::string* error) {
    const Type* t = tIn->resolved();
    switch (t->kind) {
        case Kind::Scalar:
        case Kind::Subrange:
        case Kind::Pointer:
            return WriteScalar(t, p, v, error);
        case Kind::String: {
            if (!v.is_string()) {
                *error = "string expected";
                return false;
            }
            std::string s = Utf8ToLatin1(v.get<std::string>());
            // A longer text is cut without an error, which leaves room for the terminating zero.
            if (s.size() > t->length) s.resize(t->length);
            // Clearing the whole buffer provides the terminator and removes what is left of a
            // longer earlier text.
            std::memset(p, 0, t->size);
            std::memcpy(p, s.data(), s.size());
            return true;
        }
        case Kind::WString: {
            if (!v.is_string()) {
                *error = "string expected";
                return false;
            }
            std::u16string s = Utf8ToUtf16(v.get<std::string>());
            // The length counts UTF-16 units, so a character written as a surrogate pair takes two
            // of them.
            if (s.size() > t->length) {
                s.resize(t->length);
                if (!s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF) s.pop_back();  // no half pair
            }
            std::memset(p, 0, t->size);
            std::memcpy(p, s.data(), s.size() * 2);
            return true;
        }
        case Kind::Array: {
            uint32_t index = 0;
            return WriteArray(t, p, v, 0, &index, error);
        }
        case Kind::Struct: {
            // Without these keys a TCallback is written like any other structure, by its members
            // "instance" and "code".
            if (t->callback && v.is_object() && (v.contains("function") || v.contains("cell")))
                return WriteCallback(t, p, v, error);
            if (!v.is_object()) {
                *error = "object expected for a structure";
                return false;
            }
            // Goes through the JSON and not through the members, so members that are not mentioned
            // keep their values. Names are matched without regard to case.
            for (auto it = v.begin(); it != v.end(); ++it) {
                const Member* m = nullptr;
                for (const auto& mem : t->members)
                    if (Lower(mem.name) == Lower(it.key())) m = &mem;
                if (!m) {
                    *error = "no member '" + it.key() + "'";
                    return false;
                }
                if (!WriteJsonValue(m->type, p + m->offset, it.value(), error)) return false;
            }
            return true;
        }
        case Kind::Enum: {
            if (v.is_string()) {
                for (const auto& e : t->enumValues)
                    if (Lower(e.pszName) == Lower(v.get<std::string>())) {
                        StoreBits(p, t->size, static_cast<uint64_t>(e.value));
                        return true;
                    }
                *error = "unknown enum value '" + v.get<std::string>() + "'";
                return false;
            }
            // A number is checked only against the range of the base type and need not belong to a
            // named value.
            return WriteScalar(t->base, p, v, error);
        }
        case Kind::Alias:
            break;
    }
    *error = "unsupported type";
    return false;
}

// The counterpart of WriteJsonValue: for the same type it reads what that function stored. p must
// cover the whole size of the type.
json ReadJsonValue(const Type* tIn, const uint8_t* p) {
    const Type* t = tIn->resolved();
    switch (t->kind) {
        case Kind::Scalar:
        case Kind::Subrange:
        case Kind::Pointer: {
            if (t->cls == TYPE3_REAL) {
                float f;
                std::memcpy(&f, p, 4);
                // to_chars would write such a value as text, but DoubleToJson gives the words that
                // JsonToDouble accepts.
                if (!std::isfinite(f)) return DoubleToJson(f);
                // The shortest text of the float, as a double ("3.2", not 3.2000000476837).
                char text[32];
                auto end = std::to_chars(text, text + sizeof(text), f).ptr;
                double d = 0;
                std::from_chars(text, end, d);
                return d;
            }
            if (t->cls == TYPE3_LREAL) {
                double d;
                std::memcpy(&d, p, 8);
                return DoubleToJson(d);
            }
            uint64_t bits = LoadBits(p, t->size);
            // Any byte other than 0 reads as true. A BIT is not covered here and comes out as a
            // number.
            if (t->cls == TYPE3_BOOL) return bits != 0;
            if (IsSignedType(t)) return SignExtend(bits, t->size);
            return bits;
        }
        case Kind::String: {
            // The limit keeps the read inside the variable even if a program has overwritten the
            // terminating zero.
            size_t n = strnlen(reinterpret_cast<const char*>(p), t->size);
            return Latin1ToUtf8(std::string(reinterpret_cast<const char*>(p), n));
        }
        case Kind::WString: {
            std::u16string s;
            // Stops at the first zero or at the end of the buffer. The units are copied one by
            // one, so p need not be aligned for them.
            for (uint32_t i = 0; i + 1 < t->size; i += 2) {
                char16_t c;
                std::memcpy(&c, p + i, 2);
                if (!c) break;
                s += c;
            }
            return Utf16ToUtf8(s);
        }
        case Kind::Array:
            return ReadArray(t, p, 0, 0);
        case Kind::Struct: {
            json o = json::object();
            for (const auto& m : t->members) o[m.name] = ReadJsonValue(m.type, p + m.offset);
            return o;
        }
        case Kind::Enum: {
            // The sign must be restored before comparing: with SINT as base, a stored 0xFF has to
            // become -1 to match an enum value of -1.
            int64_t v = IsSignedClass(t->base->cls) ? SignExtend(LoadBits(p, t->size), t->size)
                                                    : static_cast<int64_t>(LoadBits(p, t->size));
            // A value without a name is returned as a number, which WriteJsonValue accepts as
            // well.
            for (const auto& e : t->enumValues)
                if (e.value == v) return e.pszName;
            return v;
        }
        case Kind::Alias:
            break;
    }
    // Gives JSON null, reached only for an alias without a base.
    return nullptr;
}

}  // namespace iec
}  // namespace host
