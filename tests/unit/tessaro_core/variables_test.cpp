// The in-memory EFI variables through the runtime-services table, and the store hooks.
#include <cstring>
#include <functional>

#include "core_env.h"

namespace {

using core_test::c16;
using core_test::test_guid;
using core_test::u16;

// Exercises the variable services through small helpers that turn each call into a string, a
// status or a list of names. The variables fixture reads and writes by name under one vendor GUID,
// and enumeration shows the order in which the layer keeps them. The variable_hooks fixture adds a
// registered store whose callbacks write to a hook_log and return the results set there. Tests
// change those results midway to see what a refusing store does to the variables in memory.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

class variables : public core_test::layer_test {
 protected:
  // Unregisters before the layer stops and while the derived fixture's log still exists, so
  // shutdown cannot reach the hooks. It also runs for tests that registered no store.
  void TearDown() override {
    tessaro::unregister_variable_store();
    layer_test::TearDown();
  }

  // Takes data and GUID by value because SetVariable wants writable pointers. Empty data still
  // gives a non-null pointer with size 0, which is a different request from the null pointer in
  // remove().
  EFI_STATUS set(const char16_t* name, UINT32 attributes, std::string data, EFI_GUID guid) {
    std::u16string n(name);
    return rt_->SetVariable(c16(n), &guid, attributes, data.size(), data.data());
  }
  EFI_STATUS set(const char16_t* name, UINT32 attributes, std::string data) {
    return set(name, attributes, std::move(data), guid_);
  }
  // Null data marks a deletion. The attributes are 0 whatever the variable was created with.
  EFI_STATUS remove(const char16_t* name) {
    std::u16string n(name);
    return rt_->SetVariable(c16(n), &guid_, 0, 0, nullptr);
  }
  // The value, or "<status>" when it cannot be read.
  std::string get(const char16_t* name, UINT32* attributes = nullptr, EFI_GUID* guid = nullptr) {
    std::u16string n(name);
    // Values over 64 bytes do not fit and come back as an error string, so test data must stay
    // shorter.
    char data[64];
    UINTN size = sizeof(data);
    UINT32 attrs = 0;
    EFI_STATUS status = rt_->GetVariable(c16(n), guid ? guid : &guid_, &attrs, &size, data);
    // EFI errors set the top bit and keep the code in the low bits. The mask leaves the code, so
    // EFI_NOT_FOUND becomes "<14>".
    if (EFI_ERROR(status)) return "<" + std::to_string(status & 0xFF) + ">";
    if (attributes) *attributes = attrs;
    return std::string(data, size);
  }
  std::vector<std::u16string> names() {
    std::vector<std::u16string> out;
    // An empty name starts the enumeration. After that, name and GUID together are the cursor, so
    // both must survive unchanged from one call to the next.
    CHAR16 name[64] = {0};
    EFI_GUID guid = {};
    for (;;) {
      // The call overwrites the size with the length of the name, so the full 128 bytes are
      // offered again each time.
      UINTN size = sizeof(name);
      EFI_STATUS status = rt_->GetNextVariableName(&size, name, &guid);
      if (status == EFI_NOT_FOUND) return out;
      EXPECT_EQ(status, EFI_SUCCESS);
      // Without this return, an error that leaves the cursor in place would repeat forever.
      if (EFI_ERROR(status)) return out;
      out.push_back(u16(name));
    }
  }

  EFI_GUID guid_ = test_guid(7);
};

const std::string NOT_FOUND = "<14>";  // EFI_NOT_FOUND

TEST_F(variables, SetThenGetCopiesAttributesSizeAndData) {
  ASSERT_EQ(set(u"Alpha", BS_RT, "hello"), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(get(u"Alpha", &attributes), "hello");
  EXPECT_EQ(attributes, BS_RT);

  // Same name, other vendor GUID: another variable.
  EFI_GUID other = test_guid(8);
  EXPECT_EQ(get(u"Alpha", nullptr, &other), NOT_FOUND);

  std::u16string n(u"Alpha");
  // One byte too short for "hello". The call must fail and report the 5 bytes needed.
  char small[4];
  UINTN size = sizeof(small);
  UINT32 attrs = 0;
  EXPECT_EQ(rt_->GetVariable(c16(n), &guid_, &attrs, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  std::u16string absent(u"Beta");
  EXPECT_EQ(rt_->GetVariable(c16(absent), &guid_, &attrs, &size, small), EFI_NOT_FOUND);
}

TEST_F(variables, GetVariableNeedsEveryPointer) {
  // The variable exists, so a refusal below comes from the null pointer and not from a failed
  // lookup. The attributes pointer is required as well.
  ASSERT_EQ(set(u"Alpha", BS_RT, "x"), EFI_SUCCESS);
  std::u16string n(u"Alpha");
  char data[8];
  UINTN size = sizeof(data);
  UINT32 attrs;
  EXPECT_EQ(rt_->GetVariable(nullptr, &guid_, &attrs, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(c16(n), nullptr, &attrs, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(c16(n), &guid_, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(c16(n), &guid_, &attrs, nullptr, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(c16(n), &guid_, &attrs, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(variables, UpdatesReplaceAppendOrAreRefused) {
  struct step {
    UINT32 attributes;
    std::string data;
    EFI_STATUS status;
    // Read back after each step, so refused updates are also shown to leave the stored value
    // alone.
    std::string value_after;
  };
  struct {
    const char* name;
    UINT32 created_with;
    // Steps build on each other: with appending, "first" becomes "first-b" and then "first-b-c".
    std::vector<step> steps;
  } cases[] = {
      {"replace", BS_RT, {{BS_RT, "second", EFI_SUCCESS, "second"}}},
      {"append",
       BS_RT | APPEND,
       {{BS_RT | APPEND, "-b", EFI_SUCCESS, "first-b"},
        {BS_RT | APPEND, "-c", EFI_SUCCESS, "first-b-c"}}},
      {"other attributes keep the old value",
       BS_RT,
       {{BS_RT | NV, "second", EFI_INVALID_PARAMETER, "first"}}},
      {"authenticated write",
       BS_RT,
       {{BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "x", EFI_UNSUPPORTED, "first"}}},
      {"time-based authenticated write",
       BS_RT,
       {{BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "x", EFI_UNSUPPORTED,
         "first"}}},
      // A size of 0 with a data pointer is no deletion; the heap gives no 0-byte block.
      {"size 0 with data keeps the old value", BS_RT, {{BS_RT, "", EFI_OUT_OF_RESOURCES, "first"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must create the variable anew. If the append row's variable remained, the next row's
    // different attributes would be refused with EFI_INVALID_PARAMETER.
    ASSERT_EQ(set(u"Var", c.created_with, "first"), EFI_SUCCESS);
    for (auto& s : c.steps) {
      EXPECT_EQ(set(u"Var", s.attributes, s.data), s.status);
      EXPECT_EQ(get(u"Var"), s.value_after);
    }
    EXPECT_EQ(remove(u"Var"), EFI_SUCCESS);
  }
}

TEST_F(variables, NewVariablesThatCannotBeCreated) {
  struct {
    const char* name;
    UINT32 attributes;
    std::string data;
    EFI_STATUS status;
  } cases[] = {
      {"authenticated", BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "x", EFI_UNSUPPORTED},
      {"time-based authenticated", NV | BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       "x", EFI_UNSUPPORTED},
      {"size 0 with data pointer", BS_RT, "", EFI_OUT_OF_RESOURCES},
  };
  for (auto& c : cases) {
    EXPECT_EQ(set(u"New", c.attributes, c.data), c.status) << c.name;
    // A refused creation must not leave an entry without data behind.
    EXPECT_EQ(get(u"New"), NOT_FOUND) << c.name;
  }
  std::u16string n(u"New");
  char data = 0;
  EXPECT_EQ(rt_->SetVariable(nullptr, &guid_, BS_RT, 1, &data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(c16(n), nullptr, BS_RT, 1, &data), EFI_INVALID_PARAMETER);
}

TEST_F(variables, NullDataDeletes) {
  ASSERT_EQ(set(u"Gone", BS_RT, "x"), EFI_SUCCESS);
  EXPECT_EQ(remove(u"Gone"), EFI_SUCCESS);
  EXPECT_EQ(get(u"Gone"), NOT_FOUND);
  // The second deletion finds nothing and reports that, so deleting is not silently repeatable.
  EXPECT_EQ(remove(u"Gone"), EFI_NOT_FOUND);
}

TEST_F(variables, EnumerationRunsFromNewestToOldest) {
  ASSERT_EQ(set(u"First", BS_RT, "1"), EFI_SUCCESS);
  ASSERT_EQ(set(u"Second", BS_RT, "2"), EFI_SUCCESS);
  ASSERT_EQ(set(u"Third", NV | BS_RT, "3"), EFI_SUCCESS);
  // Updating does not move a variable.
  ASSERT_EQ(set(u"First", BS_RT, "one"), EFI_SUCCESS);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"Third", u"Second", u"First"}));
}

TEST_F(variables, GetNextVariableNameSizesAndErrors) {
  ASSERT_EQ(set(u"LongerName", BS_RT, "1"), EFI_SUCCESS);
  CHAR16 name[32] = {0};
  EFI_GUID guid = {};
  // Four bytes hold two characters. "LongerName" needs ten plus the terminator, so 11 * 2 = 22
  // bytes are reported.
  UINTN size = 4;
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 11 * sizeof(CHAR16));
  // Works with the size just returned because the failed call left the name empty, so the
  // enumeration still stands at its start.
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(u16(name), u"LongerName");
  EXPECT_EQ(memcmp(&guid, &guid_, sizeof(guid)), 0);
  size = sizeof(name);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);  // end of list

  std::u16string unknown(u"Unknown");
  size = sizeof(name);
  // A cursor that matches no variable gives the same status as the end of the list; callers cannot
  // tell the two apart.
  EXPECT_EQ(rt_->GetNextVariableName(&size, c16(unknown), &guid), EFI_NOT_FOUND);
  EXPECT_EQ(rt_->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetNextVariableName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

// ---- store hooks ----

struct hook_log {
  int loads = 0;
  std::vector<std::u16string> sets;
  std::vector<std::pair<std::u16string, std::u16string>> deletes;  // variable, predecessor
  // Returned by the set hook. Tests change it after the set-up writes to make later ones fail.
  EFI_STATUS set_result = EFI_SUCCESS;
  EFI_STATUS delete_result = EFI_SUCCESS;
};
// The hooks get no context argument, so they find their log through this pointer.
hook_log* hooks_seen;

EFI_STATUS on_load() {
  ++hooks_seen->loads;
  return EFI_SUCCESS;
}
EFI_STATUS on_set(tessaro::env_variable* variable) {
  // Logged before the result is returned, so refused calls appear in the list as well.
  hooks_seen->sets.push_back(u16(variable->name));
  return hooks_seen->set_result;
}
EFI_STATUS on_delete(tessaro::env_variable* variable, tessaro::env_variable* previous) {
  // A null predecessor means the variable heads the list; it is logged as an empty name.
  hooks_seen->deletes.push_back({u16(variable->name), previous ? u16(previous->name) : u""});
  return hooks_seen->delete_result;
}
const tessaro::variable_store_hooks ALL_HOOKS = {on_load, on_set, on_delete};

class variable_hooks : public variables {
 protected:
  void SetUp() override {
    variables::SetUp();
    // Has to precede registration, which calls on_load at once and would otherwise write through a
    // stale or null pointer.
    hooks_seen = &log_;
    ASSERT_EQ(tessaro::register_variable_store(&ALL_HOOKS), EFI_SUCCESS);
  }
  hook_log log_;
};

TEST_F(variable_hooks, RegistrationRunsLoadOnceAndRefusesNull) {
  EXPECT_EQ(log_.loads, 1);
  EXPECT_EQ(tessaro::register_variable_store(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(variable_hooks, SetHookSeesOnlyNonVolatileVariables) {
  ASSERT_EQ(set(u"Volatile", BS_RT, "v"), EFI_SUCCESS);
  ASSERT_EQ(set(u"Kept", NV | BS_RT, "k"), EFI_SUCCESS);
  ASSERT_EQ(set(u"Kept", NV | BS_RT, "k2"), EFI_SUCCESS);
  // Both the creation and the update of "Kept" reach the hook; the volatile variable never does,
  // neither here nor when it is deleted.
  EXPECT_EQ(log_.sets, (std::vector<std::u16string>{u"Kept", u"Kept"}));
  ASSERT_EQ(remove(u"Volatile"), EFI_SUCCESS);
  EXPECT_TRUE(log_.deletes.empty());

  tessaro::unregister_variable_store();
  ASSERT_EQ(set(u"Kept", NV | BS_RT, "k3"), EFI_SUCCESS);
  // Still two entries: after unregistering, a non-volatile write succeeds in memory without
  // calling the hook.
  EXPECT_EQ(log_.sets.size(), 2u);
}

TEST_F(variable_hooks, FailingSetHookDiscardsANewVariableAndFailsAnUpdate) {
  ASSERT_EQ(set(u"Older", NV | BS_RT, "o"), EFI_SUCCESS);
  log_.set_result = EFI_DEVICE_ERROR;
  // For a new variable the hook's EFI_DEVICE_ERROR is replaced by EFI_OUT_OF_RESOURCES, and the
  // entry is taken out of the list again.
  EXPECT_EQ(set(u"Refused", NV | BS_RT, "r"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(get(u"Refused"), NOT_FOUND);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"Older"}));

  // An update reports the hook's own status; the new value is in place.
  EXPECT_EQ(set(u"Older", NV | BS_RT, "changed"), EFI_DEVICE_ERROR);
  EXPECT_EQ(get(u"Older"), "changed");
}

// The list runs Newest, Middle, Oldest, so the predecessor is the next newer variable: Middle for
// Oldest, none for Newest.
TEST_F(variable_hooks, DeleteHookGetsThePredecessorAndMayRefuse) {
  ASSERT_EQ(set(u"Oldest", NV | BS_RT, "1"), EFI_SUCCESS);
  ASSERT_EQ(set(u"Middle", NV | BS_RT, "2"), EFI_SUCCESS);
  ASSERT_EQ(set(u"Newest", NV | BS_RT, "3"), EFI_SUCCESS);

  log_.delete_result = EFI_WRITE_PROTECTED;
  // The hook's status reaches the caller unchanged and the variable stays readable.
  EXPECT_EQ(remove(u"Oldest"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(get(u"Oldest"), "1");

  log_.delete_result = EFI_SUCCESS;
  EXPECT_EQ(remove(u"Oldest"), EFI_SUCCESS);
  EXPECT_EQ(remove(u"Newest"), EFI_SUCCESS);
  using pair = std::pair<std::u16string, std::u16string>;
  // Oldest appears twice because the refused attempt was logged too.
  EXPECT_EQ(log_.deletes,
            (std::vector<pair>{{u"Oldest", u"Middle"}, {u"Oldest", u"Middle"}, {u"Newest", u""}}));
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"Middle"}));
}

}  // namespace
