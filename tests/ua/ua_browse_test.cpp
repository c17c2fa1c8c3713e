// Browse of OPC UA nodes against the test server.
#include <gtest/gtest.h>

#include <open62541/types.h>

#include <set>
#include <string>
#include <vector>

#include "ua_fixture.h"

namespace uatest {
namespace {

// Browses nodes on the test server through the component and checks what arrives. A test passes
// Collect together with a Listing as its context; Collect copies one child into it per call,
// because the test looks at the data only after Browse has returned. The result code is checked
// next to the children: 0 for a finished browse, 25 for one the callback ended, and 2, 4 or 16
// when there was nothing to list.
struct Child {
    std::string name;
    bool hasName;
    UA_UInt16 ns;
    std::string id;  // numeric ids as decimal text
    int nodeClass;
    std::string type;
    bool hasType;
    int property;
};

struct Listing {
    std::vector<Child> children;
    int stopAt = 0;  // return 25 at this child (1-based), 0 = never
};

// The context must be a Listing and nodeId a valid UA_NodeId, as neither is checked. Names are
// built from pointer and length, so no terminating zero is needed.
int Collect(void* context, const char* name, RTS_UI16 nameLen, const void* nodeId, int nodeClass, const char* typeName,
            RTS_UI16 typeNameLen, int isProperty) {
    auto* l = static_cast<Listing*>(context);
    auto* id = static_cast<const UA_NodeId*>(nodeId);
    Child c;
    c.hasName = name != nullptr;
    c.name = name ? std::string(name, nameLen) : "";
    c.ns = id->namespaceIndex;
    // Numeric 58 becomes "58"; identifiers of another kind than number or string leave id empty.
    if (id->identifierType == UA_NODEIDTYPE_NUMERIC)
        c.id = std::to_string(id->identifier.numeric);
    else if (id->identifierType == UA_NODEIDTYPE_STRING)
        c.id = std::string(reinterpret_cast<const char*>(id->identifier.string.data), id->identifier.string.length);
    c.nodeClass = nodeClass;
    c.hasType = typeName != nullptr;
    c.type = typeName ? std::string(typeName, typeNameLen) : "";
    EXPECT_TRUE(typeName || typeNameLen == 0);
    c.property = isProperty;
    l->children.push_back(c);
    // The size is tested after the push: with stopAt 3 the third child is still stored, and its
    // call returns 25.
    return l->stopAt != 0 && (int)l->children.size() == l->stopAt ? 25 : 0;
}

using Browse = UaServerTest;

// The result points into l.children, so it holds only until the vector changes; it is null when no
// child has the name.
const Child* Find(const Listing& l, const std::string& name) {
    for (const auto& c : l.children)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

TEST_F(Browse, RootListsItsFolders) {
    // Both spellings must reach the same node, so a path without a namespace number counts as
    // namespace 0.
    for (const char* path : {"0|84", "|84"}) {
        Listing l;
        EXPECT_EQ(ua().Browse(client_, path, Collect, &l), 0) << path;
        std::set<std::string> names;
        for (const auto& c : l.children) {
            names.insert(c.name);
            EXPECT_EQ(c.nodeClass, UA_NODECLASS_OBJECT) << c.name;
            EXPECT_FALSE(c.hasType) << c.name;
            EXPECT_EQ(c.property, 0);
        }
        // Comparing sets leaves the order of the answer open.
        EXPECT_EQ(names, (std::set<std::string>{"Objects", "Types", "Views"})) << path;
    }
}

TEST_F(Browse, FolderChildrenWithTypesPropertiesAndMethods) {
    Listing l;
    ASSERT_EQ(ua().Browse(client_, "2|Folder", Collect, &l), 0);
    ASSERT_EQ(l.children.size(), 4u);
    const Child* prop = Find(l, "Prop");
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->nodeClass, UA_NODECLASS_VARIABLE);
    EXPECT_EQ(prop->type, "Double");
    EXPECT_EQ(prop->property, 1);
    EXPECT_EQ(prop->ns, 2);
    EXPECT_EQ(prop->id, "Folder.Prop");
    const Child* var = Find(l, "Var");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->type, "Int32");
    EXPECT_EQ(var->property, 0);
    const Child* method = Find(l, "Method");
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->nodeClass, UA_NODECLASS_METHOD);
    EXPECT_FALSE(method->hasType);
    // The numeric id 58 is filtered in namespace 0 only.
    const Child* obj = Find(l, "Object58");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->ns, 2);
    EXPECT_EQ(obj->id, "58");
    EXPECT_EQ(obj->nodeClass, UA_NODECLASS_OBJECT);
}

TEST_F(Browse, ManyChildrenArriveCompletePageAfterPage) {
    Listing l;
    ASSERT_EQ(ua().Browse(client_, "2|Big", Collect, &l), 0);
    ASSERT_EQ(l.children.size(), 120u);
    // 120 children with 120 different ids show that no page was delivered twice.
    std::set<std::string> ids;
    for (const auto& c : l.children) ids.insert(c.id);
    EXPECT_EQ(ids.size(), 120u);
    EXPECT_EQ(ids.count("Big.000"), 1u);
    EXPECT_EQ(ids.count("Big.119"), 1u);
}

TEST_F(Browse, CallbackEndsTheBrowseAndItsContinuationPointIsReleased) {
    // The server keeps five continuation points per session: browses that stop early must give theirs back.
    for (int i = 0; i < 8; ++i) {
        // The listing must be new in each round: a reused one would go on from 3 to 4 children,
        // never equal 3 again and not stop the browse.
        Listing l;
        l.stopAt = 3;
        ASSERT_EQ(ua().Browse(client_, "2|Big", Collect, &l), 25);
        EXPECT_EQ(l.children.size(), 3u);
    }
    Listing all;
    ASSERT_EQ(ua().Browse(client_, "2|Big", Collect, &all), 0);
    EXPECT_EQ(all.children.size(), 120u);
}

TEST_F(Browse, NothingToReportAndBadArguments) {
    // An existing node without children to report gives 16, an unknown one 4, and a path without a
    // separator or with a namespace that is no number gives 2.
    struct Case {
        const char* path;
        int result;
    } cases[] = {
        {"2|Bare", 16}, {"2|NoSuchNode", 4}, {"2|Int32", 16}, {"", 2}, {"84", 2}, {"x|84", 2},
    };
    for (const auto& c : cases) {
        Listing l;
        EXPECT_EQ(ua().Browse(client_, c.path, Collect, &l), c.result) << c.path;
        EXPECT_TRUE(l.children.empty()) << c.path;
    }
    Listing l;
    EXPECT_EQ(ua().Browse(client_, nullptr, Collect, &l), 2);
}

}  // namespace uatest
