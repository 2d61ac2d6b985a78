// The provider object on real key stores in a sandbox: the module's class
// objects, start and notify from the key cache, key delivery with the
// scripted prompt, the enforcer thread against yl-core, and destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "platform/atoms.h"
#include "platform/modules.h"
#include "platform/ui.h"
#include "provider/yl_local_provider_implementation.h"
#include "tests/management/operations_fixture.h"
#include "tests/provider/prompt_transcript.h"
#include "xml/xml.h"

namespace {

using namespace mgmt_test;

// Trace lines of this process's provider code, with a wait for a line to
// have appeared a given number of times.
class trace_lines {
 public:
    // Lines can come from the enforcer thread while the test thread reads, so the observer appends
    // under lock_ and then wakes a waiting test. The text starts at construction and is never
    // cleared, so each count covers the whole life of the object.
    trace_lines()
    {
        // The lambda keeps a pointer to this object, so the object has to stay where it is until
        // the destructor removes the observer.
        id_ = add_trace_observer([this](std::u16string_view line) {
            std::lock_guard<std::mutex> hold(lock_);
            text_ += wq::platform::to_utf8(line);
            changed_.notify_all();
        });
    }
    // The destructor body runs before the members are destroyed, so the observer is unregistered
    // while the lock and the text still exist.
    ~trace_lines() { remove_trace_observer(id_); }
    size_t count(const std::string& fragment) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return count_locked(fragment);
    }
    // False only when the line never comes (the guard is for a broken build,
    // not a measure of speed).
    bool wait_for(const std::string& fragment, size_t times = 1)
    {
        // The condition is tested under the lock, and first of all before any waiting, so a line
        // that came earlier counts at once. The number of times is a total since construction, not
        // since this call: a test that has already seen one line and wants the next one must ask
        // for two.
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return count_locked(fragment) >= times; });
    }

 private:
    // The caller must hold lock_. The public count and wait_for both come here with it held;
    // calling count from the wait condition would lock a non-recursive mutex twice.
    size_t count_locked(const std::string& fragment) const
    {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        for (size_t at = text_.find(fragment); at != std::string::npos; at = text_.find(fragment, at + 1)) ++n;
        return n;
    }
    // Mutable because count is const and still has to lock.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
    trace_observer_id id_ = 0;
};

// Owns one XML document for the length of a scope or of one expression, and releases it in the
// destructor. Nodes returned by find belong to that document, so they must not be used after the
// object is gone. Keep it a local or a temporary; a copy would release the document a second time.
struct parsed {
    explicit parsed(BSTR text) : doc(create_xml_doc())
    {
        // A null text stops here with ok false, so load_string is not called when a method left
        // its answer empty.
        ok = text && doc->load_string(text);
    }
    ~parsed() { doc->release(); }
    WQ_xml_node* find(const char16_t* path) { return doc->get_root()->find_path(path); }
    // The key elements under information/keys: id text -> has a secret.
    std::map<std::string, bool> keys()
    {
        // A map keeps one entry per id, so a key delivered twice looks like a key delivered once.
        // A missing keys element and an empty one both give an empty map. Tests that care about
        // either difference look at the nodes through find.
        std::map<std::string, bool> out;
        WQ_xml_node* list = find(u"information/keys");
        // Children are fetched by position among the key elements until one is null, and a missing
        // list ends the loop before its first round.
        for (int i = 0; list && list->get_child(i, u"key"); ++i) {
            WQ_xml_node* key = list->get_child(i, u"key");
            // Only the presence of a secret child is recorded. True means the key itself was
            // delivered, false that it was merely announced.
            out[wq::platform::to_utf8(key->get_attribute_value(u"id"))] = key->get_child(0, u"secret") != nullptr;
        }
        return out;
    }
    WQ_xml_doc* doc;
    bool ok = false;
};

// One text form serves both the ids written into requests and the ids expected in answers, so the
// map comparisons can be exact.
std::string guid_text(const GUID& g) { return WQ_guid(g).get_narrow_text(); }

std::u16string request_for(std::initializer_list<std::string> ids)
{
    // An empty list would give a keys element without children, which the provider takes as a
    // request for all keys and not for none.
    std::string text = "<constraints><keys>";
    for (const std::string& id : ids) text += "<key id=\"" + id + "\"/>";
    return wq::platform::from_utf8(text + "</keys></constraints>");
}

// The ordinary user's context. The tests for refusal use one with a system_context element
// instead.
constexpr const char16_t* user_context = u"<context><policies/></context>";

// The three suites below are aliases of this one fixture, so each test gets the same setup: local
// keys allowed, no automatic creation, prompts answered by a script. The stores, the core
// documents and the management object come from the base class.
class provider_world : public operations_world {
 protected:
    provider_world()
    {
        ::setenv("WQ_UI_BACKEND", "scripted", 1);
        // Closed prompts are recorded in this file, and prompts() counts them there.
        transcript = root.path("prompt.log");
        wq::platform::set_ui_transcript(transcript);
        // The default for every test. A test that needs other policies writes them again before it
        // calls started(), because the enforcer thread begins to evaluate them from then on.
        set_policies(true, false);
        // The prompt's resources lie beside the module.
        module_ = wq::platform::load_library(logical(PROVIDER_MODULE_PATH));
        // The handle is also kept in module_, so that the destructor can withdraw it here before
        // the library is freed.
        set_library_module(module_);
    }
    // Script, transcript, environment variable, allow state and library module all belong to the
    // process and not to the fixture. Whatever is left set here would carry over into the next
    // test.
    ~provider_world() override
    {
        wq::platform::set_ui_script("");
        wq::platform::set_ui_transcript("");
        ::unsetenv("WQ_UI_BACKEND");
        // One call is enough however often a test has set the state, since a single withdrawal
        // clears all adds.
        set_allow_local_keys(false);
        // Cleared before free_library, so the process does not go on holding the handle of a
        // module that has been given back.
        set_library_module(nullptr);
        if (module_) wq::platform::free_library(module_);
    }
    // Writes the whole policies document anew, so a second call replaces the first one's settings.
    // The recovery key is always included; the two flags are written as "1" or "0".
    void set_policies(bool allow, bool auto_create)
    {
        core_test::write_document(core->policies,
                                  std::string("<policies><local_keys_recovery_key>") + recovery_key_text +
                                      "</local_keys_recovery_key><allow_local_keys>" + (allow ? "1" : "0") +
                                      "</allow_local_keys><automatically_create_local_key>" +
                                      (auto_create ? "1" : "0") + "</automatically_create_local_key></policies>");
    }
    // Passwords are used in the order in which the prompts appear. {"a", "b"} becomes type a,
    // enter, type b, enter. An empty list stands for a user who cancels and becomes a single
    // escape key.
    static void user_types(std::initializer_list<const char*> passwords)
    {
        std::string script;
        for (const char* p : passwords) script += std::string("type ") + p + "\nkey enter\n";
        wq::platform::set_ui_script(script.empty() ? "key escape\n" : script);
    }
    // Dialogs and message boxes closed so far.
    size_t prompts() const { return provider_test::closed_prompts(transcript); }
    // A started provider and the information start answered.
    YL_local_provider_implementation* started(const char16_t* context = user_context)
    {
        // The caller gets the only reference and ends it with Release, which also ends the
        // enforcer thread. That thread runs on its own after start returns, so a test that depends
        // on the allow state must first wait for its set_allow_local_keys line.
        auto* provider = new YL_local_provider_implementation;
        BSTR configuration = nullptr;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(provider->start(bstr(context), &configuration, start_information.receive()), S_OK);
        start_configuration.reset(configuration);
        return provider;
    }
    // The result tells whether the request was met in full: the tests expect S_OK when every
    // requested key came, and S_FALSE when one is missing, cancelled or not allowed, even if other
    // keys were delivered.
    HRESULT ask(YL_local_provider_implementation* provider, const std::u16string& request, bstr_holder& answer,
                const char16_t* context = user_context)
    {
        return provider->get_information(bstr(request), bstr(context), answer.receive());
    }

    wq::platform::module_handle module_ = nullptr;
    std::string transcript;
    bstr_holder start_configuration, start_information;
    // Member construction comes before the constructor body, so the observer already listens when
    // the body sets up the policies and loads the module.
    trace_lines lines;
};

using ProviderModule = provider_world;
using ProviderDelivery = provider_world;
using ProviderEnforcer = provider_world;

TEST_F(ProviderModule, ServesThreeClassesAndUnloadsOnceAllAreReleased)
{
    // Done first, so that the DllCanUnloadNow answers below depend on the objects this test makes
    // and releases itself.
    object.reset(nullptr);  // the fixture's management object
    wq::platform::module_handle module = wq::platform::load_library(logical(PROVIDER_MODULE_PATH));
    ASSERT_NE(module, nullptr);
    using get_class = HRESULT (*)(const GUID&, const GUID&, void**);
    auto get = reinterpret_cast<get_class>(wq::platform::get_proc_address(module, "DllGetClassObject"));
    auto can_unload = reinterpret_cast<HRESULT (*)()>(wq::platform::get_proc_address(module, "DllCanUnloadNow"));
    ASSERT_TRUE(get && can_unload);

    // Starts as a non-null value, so the null seen afterwards proves that the failed call cleared
    // it.
    void* out = reinterpret_cast<void*>(1);
    const GUID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // The standard COM result for a class that the module does not offer.
    EXPECT_EQ(get(unknown, IID_IUnknown, &out), static_cast<HRESULT>(0x80040111));
    EXPECT_EQ(out, nullptr);

    // Both class ids have to behave alike, so the same walk through the interfaces runs for each.
    for (const GUID* clsid : {&CLSID_yl_local_provider, &CLSID_yl_local_provider_enforcer}) {
        IUnknown* unknown_part = nullptr;
        ASSERT_EQ(get(*clsid, IID_IUnknown, reinterpret_cast<void**>(&unknown_part)), S_OK);
        IClassFactory* factory = nullptr;
        // The class factory is reached by QueryInterface from the object that DllGetClassObject
        // returned, so factory and provider can turn out to be one object. The identity check
        // below settles it.
        ASSERT_EQ(unknown_part->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        YL_provider_i* provider = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_yl_provider, reinterpret_cast<void**>(&provider)), S_OK);
        IUnknown* identity = nullptr;
        ASSERT_EQ(provider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        // COM requires one object to give the same IUnknown pointer every time. Equal pointers
        // therefore show that CreateInstance handed out the class object itself and did not make a
        // second one.
        EXPECT_EQ(identity, unknown_part);
        YL_policy_enforcer_i* enforcer = nullptr;
        ASSERT_EQ(provider->QueryInterface(IID_yl_policy_enforcer, reinterpret_cast<void**>(&enforcer)), S_OK);
        // Again a non-null start value, to show that the refusal clears the pointer. The
        // management interface belongs to a different class.
        void* management = reinterpret_cast<void*>(1);
        EXPECT_EQ(enforcer->QueryInterface(IID_yl_local_provider_com, &management), E_NOINTERFACE);
        EXPECT_EQ(management, nullptr);
        EXPECT_EQ(provider->reserved(), S_FALSE);
        EXPECT_EQ(enforcer->reserved(), S_FALSE);
        // This adds one reference to identity, which the next line gives back. The reference from
        // QueryInterface is still held and is released in the loop.
        EXPECT_EQ(enforcer->add_reference_to(nullptr, identity), S_OK);
        identity->Release();
        // Five references are outstanding here, one for each pointer in the list below, and the
        // module must refuse to unload.
        EXPECT_EQ(can_unload(), S_FALSE);
        for (IUnknown* part : {static_cast<IUnknown*>(enforcer), static_cast<IUnknown*>(provider),
                               static_cast<IUnknown*>(factory), identity, unknown_part})
            part->Release();
        // Reached only if every reference was balanced. One Release too few would leave the answer
        // at S_FALSE.
        EXPECT_EQ(can_unload(), S_OK);
    }
    YL_local_provider_com_i* management = nullptr;
    // The management class gives its interface directly from DllGetClassObject, with no step
    // through a factory, and its object keeps the module loaded in the same way.
    ASSERT_EQ(get(CLSID_yl_local_provider_com, IID_yl_local_provider_com, reinterpret_cast<void**>(&management)), S_OK);
    EXPECT_EQ(can_unload(), S_FALSE);
    management->Release();
    EXPECT_EQ(can_unload(), S_OK);
    // Balances this test's own load_library; the fixture frees its own handle separately. The two
    // function pointers must not be called after this.
    wq::platform::free_library(module);
}

TEST_F(ProviderModule, NeverStartedObjectAnswersFromATemporaryCacheAndRefusesWithoutTheAllowState)
{
    create_store(u"E:\\", u"stick-pass1");
    const GUID key = add_key(u"E:\\", u"stick-pass1", u"Travel");
    // The store does hold a key, so the empty answers that follow come from the missing allow
    // state and not from an empty drive.
    set_allow_local_keys(false);
    // start is not called, so there is neither a lasting cache nor an enforcer thread, and the
    // test has to set the allow state by hand.
    auto* provider = new YL_local_provider_implementation;
    bstr_holder answer;
    EXPECT_EQ(provider->notify(bstr(user_context), nullptr, answer.receive()), S_OK);
    EXPECT_TRUE(lines.count("Invoked via COM - Delivering keys from a temporary cache.") == 1);
    {
        parsed doc(answer.get());
        ASSERT_TRUE(doc.ok);
        WQ_xml_node* keys = doc.find(u"information/keys");
        ASSERT_NE(keys, nullptr);
        // Without permission notify still succeeds, but its list is empty and marked "remove",
        // unlike the "keep" given for requests that ask for nothing.
        EXPECT_EQ(std::u16string(keys->get_attribute_value(u"previous")), u"remove");
        EXPECT_FALSE(keys->has_children());
    }
    // A request for keys is refused more plainly than notify: S_FALSE, and an answer with a
    // description but no keys element at all.
    EXPECT_EQ(ask(provider, request_for({guid_text(key)}), answer), S_FALSE);
    EXPECT_EQ(lines.count("Local keys not allowed, returning empty with fail!"), 1u);
    {
        parsed doc(answer.get());
        ASSERT_TRUE(doc.ok);
        EXPECT_NE(doc.find(u"information/description"), nullptr);
        EXPECT_EQ(doc.find(u"information/keys"), nullptr);
    }
    set_allow_local_keys(true);
    EXPECT_EQ(provider->notify(bstr(user_context), nullptr, answer.receive()), S_OK);
    // The same object now sees the key, so the allow state is looked up on each call. False means
    // the key is announced without its secret, and no password was needed for that.
    EXPECT_EQ((parsed(answer.get()).keys()), (std::map<std::string, bool>{{guid_text(key), false}}));
    // A system context is refused with nothing written.
    EXPECT_EQ(provider->notify(bstr(u"<context><system_context/></context>"), nullptr, answer.receive()), S_FALSE);
    EXPECT_EQ(answer.get(), nullptr);
    // Answering from the temporary cache does not turn the object into a started one.
    EXPECT_FALSE(provider->started());
    provider->Release();
}

TEST_F(ProviderModule, AllowStateCountsAddsAndOneWithdrawalClearsThem)
{
    set_allow_local_keys(true);
    set_allow_local_keys(true);
    EXPECT_TRUE(get_allow_local_keys());
    // Two adds and one withdrawal: if withdrawals were merely counted against adds, the state
    // would still be on here.
    set_allow_local_keys(false);
    EXPECT_FALSE(get_allow_local_keys());
    // FindAtomW returns 0 when no atom has the name, so the last reference to it is gone as well.
    EXPECT_EQ(FindAtomW(YL_allow_atom_name), 0);
}

TEST_F(ProviderDelivery, StartAnnouncesCachedKeysAndDeliversTwoStoresWithOnePromptEach)
{
    create_store(u"C:\\", u"profile-pass1");
    create_store(u"E:\\", u"stick-pass2");
    const GUID on_c = add_key(u"C:\\", u"profile-pass1", u"Profile key");
    const GUID on_e = add_key(u"E:\\", u"stick-pass2", u"Stick key");
    const GUID on_e2 = add_key(u"E:\\", u"stick-pass2", u"Stick key 2");
    auto* provider = started();
    {
        parsed configuration(start_configuration.get());
        ASSERT_TRUE(configuration.ok);
        EXPECT_NE(configuration.find(u"configuration/notifications/notify"), nullptr);
        // start lists all three keys from both stores with no secret, before any password has been
        // asked for.
        EXPECT_EQ((parsed(start_information.get()).keys()),
                  (std::map<std::string, bool>{{guid_text(on_c), false}, {guid_text(on_e), false}, {guid_text(on_e2), false}}));
    }
    // The enforcer thread grants permission some time after start returns. Without this wait the
    // request below could arrive first and be refused with S_FALSE.
    ASSERT_TRUE(lines.wait_for("set_allow_local_keys: TRUE"));

    // The store on C: is asked for before the one on E:, and the passwords must stand in that
    // order.
    user_types({"profile-pass1", "stick-pass2"});
    bstr_holder answer;
    EXPECT_EQ(ask(provider, request_for({guid_text(on_c), guid_text(on_e)}), answer), S_OK);
    EXPECT_EQ(prompts(), 2u);
    // Only one key of E: was requested, yet on_e2 comes with its secret too: unlocking a store
    // delivers every key in it.
    EXPECT_EQ((parsed(answer.get()).keys()),
              (std::map<std::string, bool>{{guid_text(on_c), true}, {guid_text(on_e), true}, {guid_text(on_e2), true}}));

    // Both keys of E: and a second request of one of them with another key
    // context: E: is unlocked once; C: contributes its public key.
    user_types({"stick-pass2"});
    const std::u16string same_store = wq::platform::from_utf8(
        "<constraints><keys><key id=\"" + guid_text(on_e) + "\"/><key id=\"" + guid_text(on_e2) + "\"/><key id=\"" +
        guid_text(on_e) + "\" key_context=\"DLK\"/></keys></constraints>");
    EXPECT_EQ(ask(provider, same_store, answer), S_OK);
    // One more than the 2 before. Three key elements name the same store, and they share a single
    // prompt.
    EXPECT_EQ(prompts(), 3u);
    EXPECT_EQ((parsed(answer.get()).keys()),
              (std::map<std::string, bool>{{guid_text(on_c), false}, {guid_text(on_e), true}, {guid_text(on_e2), true}}));
    provider->Release();
}

TEST_F(ProviderDelivery, MissingIdsAllKeysAndRequestsForNothing)
{
    create_store(u"C:\\", u"profile-pass1");
    create_store(u"E:\\", u"stick-pass2");
    const GUID on_c = add_key(u"C:\\", u"profile-pass1", u"Profile key");
    const GUID on_e = add_key(u"E:\\", u"stick-pass2", u"Stick key");
    auto* provider = started();
    ASSERT_TRUE(lines.wait_for("set_allow_local_keys: TRUE"));
    bstr_holder answer;

    user_types({"stick-pass2"});
    // The stick key is delivered although the second id exists nowhere; the missing id shows only
    // in the result. C: is not asked for, so its key stays without a secret.
    EXPECT_EQ(ask(provider, request_for({guid_text(on_e), "{DEADBEEF-0000-0000-0000-000000000001}"}), answer), S_FALSE);
    EXPECT_EQ((parsed(answer.get()).keys()),
              (std::map<std::string, bool>{{guid_text(on_c), false}, {guid_text(on_e), true}}));

    user_types({"profile-pass1", "stick-pass2"});
    // A keys element without children asks for every key, so both stores are unlocked, C: first.
    EXPECT_EQ(ask(provider, u"<constraints><keys/></constraints>", answer), S_OK);
    EXPECT_EQ((parsed(answer.get()).keys()),
              (std::map<std::string, bool>{{guid_text(on_c), true}, {guid_text(on_e), true}}));

    // The user cancels the prompt: the requested key did not come.
    user_types({});
    EXPECT_EQ(ask(provider, request_for({guid_text(on_e)}), answer), S_FALSE);
    // After the cancelled prompt the key of E: is left out entirely, not even announced, while C:
    // still contributes its key without the secret.
    EXPECT_EQ((parsed(answer.get()).keys()), (std::map<std::string, bool>{{guid_text(on_c), false}}));

    // Taken after the real requests, so the later comparison covers just the table below.
    const size_t prompts_before = prompts();
    // Requests that name no key. With keep true the answer holds a keys list marked "keep"; with
    // keep false there is no answer text at all. The last two rows show that the function request
    // is recognised in upper and lower case.
    const struct { const char16_t* request; HRESULT result; bool keep; } nothing[] = {
        {u"<constraints><keys><other/></keys></constraints>", S_OK, true},
        {u"<not xml", S_OK, true},
        {u"<constraints/>", S_OK, true},
        {u"<FUNCTION name=\"GET_DC_RESPONSE\"/>", S_FALSE, false},
        {u"<function name=\"get_dc_response\"/>", S_FALSE, false},
    };
    for (const auto& c : nothing) {
        SCOPED_TRACE(wq::platform::to_utf8(c.request));
        EXPECT_EQ(ask(provider, c.request, answer), c.result);
        if (!c.keep) {
            EXPECT_EQ(answer.get(), nullptr);
            // There is no text to parse in these cases, so the checks on the document are skipped.
            continue;
        }
        parsed doc(answer.get());
        ASSERT_TRUE(doc.ok);
        WQ_xml_node* keys = doc.find(u"information/keys");
        ASSERT_NE(keys, nullptr);
        EXPECT_EQ(std::u16string(keys->get_attribute_value(u"previous")), u"keep");
    }
    EXPECT_EQ(prompts(), prompts_before);
    // A system context opens no store.
    EXPECT_EQ(ask(provider, request_for({guid_text(on_c)}), answer, u"<context><system_context/></context>"), S_FALSE);
    EXPECT_EQ((parsed(answer.get()).keys()).size(), 0u);
    provider->Release();
}

TEST_F(ProviderDelivery, ARemovableProfileDriveIsUnlockedAndDeliveredOnce)
{
    create_store(u"C:\\", u"profile-pass1");
    const GUID on_c = add_key(u"C:\\", u"profile-pass1", u"Profile key");
    // The profile lives on a stick: the drive list names C: twice.
    root.add_drive('C', 2, c_drive);
    BSTR drives = nullptr;
    ASSERT_EQ(object->keystore_drives(1, -1, &drives), 0);
    // SysStringLen returns the stored length and does not stop at a null inside the text. Nine
    // fits two entries of three characters with a null each, 2 x 4 = 8, plus a closing null.
    const UINT listed = SysStringLen(drives);
    // Freed before the assertion, because a failing ASSERT leaves the function at once.
    SysFreeString(drives);
    // A precondition of the test: if C: were listed only once, the checks for a single delivery
    // below would prove nothing.
    ASSERT_EQ(listed, 9u) << "C:\\ twice";
    object.reset(nullptr);
    // This provider is never started, so no enforcer thread would grant the permission.
    set_allow_local_keys(true);

    auto* provider = new YL_local_provider_implementation;
    bstr_holder answer;
    // The password is supplied twice on purpose. A second prompt for the same store would then be
    // answered and show up in the count.
    user_types({"profile-pass1", "profile-pass1"});
    EXPECT_EQ(ask(provider, u"<constraints><keys/></constraints>", answer), S_OK);
    EXPECT_EQ(prompts(), 1u);
    parsed doc(answer.get());
    ASSERT_TRUE(doc.ok);
    WQ_xml_node* keys = doc.find(u"information/keys");
    ASSERT_NE(keys, nullptr);
    EXPECT_NE(keys->get_child(0, u"key"), nullptr);
    // Checked on the nodes, since the map from keys() would hide a second element with the same
    // id.
    EXPECT_EQ(keys->get_child(1, u"key"), nullptr) << "the key is delivered once";
    EXPECT_EQ(doc.keys(), (std::map<std::string, bool>{{guid_text(on_c), true}}));
    provider->Release();
}

TEST_F(ProviderDelivery, LocalKeysNotAllowedGiveEmptyAnswers)
{
    // Replaces the fixture's policies before started(), so the enforcer thread's first pass
    // already reads the refusal.
    set_policies(false, false);
    create_store(u"E:\\", u"stick-pass2");
    const GUID on_e = add_key(u"E:\\", u"stick-pass2", u"Stick key");
    set_allow_local_keys(true);  // the enforcer withdraws it
    auto* provider = started();
    // Until the thread has withdrawn it, the permission set by hand above is still in force and
    // the request could succeed.
    ASSERT_TRUE(lines.wait_for("set_allow_local_keys: FALSE"));
    bstr_holder answer;
    EXPECT_EQ(ask(provider, request_for({guid_text(on_e)}), answer), S_FALSE);
    EXPECT_EQ((parsed(answer.get()).keys()).size(), 0u);
    // With the permission withdrawn, notify on a started provider answers as the never started one
    // does: S_OK and an empty list marked "remove".
    EXPECT_EQ(provider->notify(bstr(user_context), nullptr, answer.receive()), S_OK);
    parsed doc(answer.get());
    ASSERT_NE(doc.find(u"information/keys"), nullptr);
    EXPECT_EQ(std::u16string(doc.find(u"information/keys")->get_attribute_value(u"previous")), u"remove");
    provider->Release();
}

TEST_F(ProviderDelivery, MalformedContextStartsNeitherCacheNorThread)
{
    auto* provider = new YL_local_provider_implementation;
    bstr_holder configuration, information;
    // A context that cannot be parsed does not make start fail. It returns S_OK and both texts,
    // but in a reduced form.
    EXPECT_EQ(provider->start(bstr(u"<context"), configuration.receive(), information.receive()), S_OK);
    parsed c(configuration.get());
    ASSERT_TRUE(c.ok);
    EXPECT_NE(c.find(u"configuration/keys/provider_id"), nullptr);
    // No notifications are asked for and no key list is given, in keeping with an object that has
    // no cache running behind it.
    EXPECT_EQ(c.find(u"configuration/notifications"), nullptr);
    parsed i(information.get());
    ASSERT_TRUE(i.ok);
    EXPECT_EQ(i.find(u"information/keys"), nullptr);
    EXPECT_FALSE(provider->started());
    // The constructor's trace line is absent, so no cache was built, not even a temporary one.
    EXPECT_EQ(lines.count("YL_key_cache::YL_key_cache"), 0u);
    provider->Release();
}

TEST_F(ProviderEnforcer, SignalsTheTrayOncePerPolicySignalWhileNoDefaultKeyExists)
{
    // The recovery key is the only key in the core, and it does not count as a default local key.
    core_test::write_document(core->keys, std::string("<keys><key id=\"") + recovery_key_text +
                                              "\" algorithm=\"WQ12\" strength=\"256\"><name>Recovery</name></key></keys>");
    // Automatic creation is switched on before started(); it is the policy under which the thread
    // calls for the tray.
    set_policies(true, true);
    WQ_event tray(YL_tray_run_event_name, false, false);
    auto* provider = started();
    ASSERT_TRUE(lines.wait_for("set_allow_local_keys: TRUE"));
    YL_policy_enforcer_i* enforcer = provider;
    // Each pass ends waiting again; a signal sent during a pass starts none.
    ASSERT_TRUE(lines.wait_for("Waiting for policy changes...", 1));
    // The pass that runs at start signals nothing by itself. Only the policy signals below do.
    EXPECT_FALSE(tray.wait(0));
    for (size_t round = 1; round <= 2; ++round) {
        EXPECT_EQ(enforcer->policy_arrived(), S_OK);
        // The first pass has already written this line once, so round 1 waits for the second and
        // round 2 for the third. After that the pass is over, and waits of zero time are enough
        // for the event.
        ASSERT_TRUE(lines.wait_for("Waiting for policy changes...", round + 1));
        EXPECT_TRUE(tray.wait(0));
        // The wait before this one used up the signal. A second success would mean that one policy
        // signal had woken the tray twice.
        EXPECT_FALSE(tray.wait(0));
    }
    EXPECT_EQ(lines.count("Signalling the tray to run."), 2u);

    // With a default local key the tray is left alone.
    core_test::write_document(core->keys, std::string("<keys><key id=\"") + recovery_key_text +
                                              "\" algorithm=\"WQ12\" strength=\"256\"><name>Recovery</name></key>"
                                              "<key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" "
                                              "strength=\"256\"><name>Personal</name><key_context>DLK</key_context></key></keys>");
    EXPECT_EQ(enforcer->policy_arrived(), S_OK);
    // The fourth pass: one at start, two in the loop, and this one.
    ASSERT_TRUE(lines.wait_for("Waiting for policy changes...", 4));
    EXPECT_EQ(lines.count("Default local key was found."), 1u);
    EXPECT_FALSE(tray.wait(0));
    provider->Release();
    // Release returned after the thread's last line.
    EXPECT_EQ(lines.count("enforcer_thread[0](Exit)"), 1u);
}

TEST_F(ProviderEnforcer, ASecondStartKeepsTheRunningCacheAndThread)
{
    auto* provider = started();
    // Makes sure the thread is up before the second start, so that the counts below compare with a
    // running one.
    ASSERT_TRUE(lines.wait_for("Waiting for policy changes..."));
    bstr_holder configuration, information;
    EXPECT_EQ(provider->start(bstr(user_context), configuration.receive(), information.receive()), S_OK);
    EXPECT_NE(configuration.get(), nullptr);
    // A repeated start still gives both texts; it only leaves out building a new cache and thread.
    EXPECT_NE(information.get(), nullptr);
    EXPECT_EQ(lines.count("Already started"), 1u);
    EXPECT_EQ(lines.count("YL_key_cache::YL_key_cache"), 1u);
    EXPECT_EQ(lines.count("enforcer_thread[0](Enter)"), 1u);
    provider->Release();
    EXPECT_EQ(lines.count("enforcer_thread[0](Exit)"), 1u);
}

TEST_F(ProviderEnforcer, DestroyingEndsTheThreadAlsoWhileItWaitsForTheEnforcerLock)
{
    const std::string enter = "enforcer_thread[0](Enter)", exit = "enforcer_thread[0](Exit)";
    {
        // First the plain case, in which the thread holds the lock and waits for policy changes
        // when the object goes.
        auto* provider = started();
        ASSERT_TRUE(lines.wait_for("Waiting for policy changes..."));
        provider->Release();
        EXPECT_EQ(lines.count(exit), 1u);
    }
    // Another enforcer of the session holds the lock: the new thread waits
    // for it, and destroying the object ends that wait.
    WQ_mutex held(YL_enforcer_lock_name, false, true);
    ASSERT_NE(held.get_handle(), nullptr);
    auto* provider = started();
    // Enter has to be seen twice because the trace still contains the first provider's line.
    ASSERT_TRUE(lines.wait_for(enter, 2));
    provider->Release();
    // Release came back although the lock is still held here, so the thread's wait for it was
    // broken off and did not succeed.
    EXPECT_EQ(lines.count(exit), 2u);
    // Still the one line of the first provider: the second thread ended without ever reaching its
    // policy loop.
    EXPECT_EQ(lines.count("Waiting for policy changes..."), 1u);
    // This thread has owned the lock since its construction and must be the one to release it.
    held.unlock();
}

}  // namespace
