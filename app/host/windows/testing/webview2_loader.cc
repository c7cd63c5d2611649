// A stand-in for WebView2Loader.dll, for tests under Wine, which has no web view. It exports the
// loader's entry and hands back an environment, a controller and a web view whose vtables are laid
// out slot by slot as the web view's own are, each slot numbered here by hand. Every call the host
// makes is written to a journal that the test reads; a call into a slot that the host has no
// business calling is written as "unexpected". The test drives the page's side through the
// BrindlexTest* exports: navigations, new windows, permissions, requests and messages.
//
// Everything happens on the thread that made the environment; completions come later, as the
// real loader's do, from timers of that thread.

#include <objidl.h>
#include <shlwapi.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return "";
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

LPWSTR Allocate(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = L'\0';
  return out;
}

// What the host did, line by line, until the test takes it.
std::string journal;
// A program under test keeps its journal in the file that BRINDLEX_TEST_JOURNAL names.
void Note(const std::string& line) {
  journal += line + "\n";
  wchar_t path[MAX_PATH];
  if (GetEnvironmentVariableW(L"BRINDLEX_TEST_JOURNAL", path, MAX_PATH) - 1 < MAX_PATH - 1) {
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
  }
}

// Completions wait for the UI thread's message loop, as the real loader's do.
std::deque<std::function<void()>> later;
void CALLBACK RunLater(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  if (later.empty()) return;
  std::function<void()> next = std::move(later.front());
  later.pop_front();
  next();
}
void Later(std::function<void()> task) {
  later.push_back(std::move(task));
  SetTimer(nullptr, 0, 0, &RunLater);
}

// Calls a handler the host gave: its Invoke is slot 3, after IUnknown's three.
template <typename... Arguments>
HRESULT Invoke(IUnknown* handler, Arguments... arguments) {
  using Function = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, Arguments...);
  return (*reinterpret_cast<Function**>(handler))[3](handler, arguments...);
}

// A fake COM object: a vtable of `slots` entries and a name for the journal.
struct Object {
  void* const* vtable;
  const char* name;
  std::vector<GUID> interfaces;
  LONG references = 1;
};

template <size_t Slot>
HRESULT STDMETHODCALLTYPE Unexpected(Object* self) {
  Note(std::string("unexpected ") + self->name + " slot " + std::to_string(Slot));
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE QueryInterface(Object* self, REFIID iid, void** out) {
  for (const GUID& known : self->interfaces) {
    if (IsEqualGUID(known, iid)) {
      ++self->references;
      *out = self;
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE AddRef(Object* self) { return ULONG(++self->references); }
ULONG STDMETHODCALLTYPE Release(Object* self) {
  // The objects stay, so that a release too many is seen rather than felt.
  if (--self->references < 0) Note(std::string("over-released ") + self->name);
  return ULONG(std::max<LONG>(self->references, 0));
}

// A vtable whose every slot says it was not expected, until the test's table fills it.
template <size_t Size>
struct Table {
  std::array<void*, Size> slots;
  Table() {
    Fill(std::make_index_sequence<Size>());
    slots[0] = reinterpret_cast<void*>(&QueryInterface);
    slots[1] = reinterpret_cast<void*>(&AddRef);
    slots[2] = reinterpret_cast<void*>(&Release);
  }
  template <size_t... Slots>
  void Fill(std::index_sequence<Slots...>) {
    ((slots[Slots] = reinterpret_cast<void*>(&Unexpected<Slots>)), ...);
  }
  template <typename Function>
  void Set(size_t slot, Function function) {
    slots[slot] = reinterpret_cast<void*>(function);
  }
};

constexpr GUID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kEnvironment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
constexpr GUID kController = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
constexpr GUID kController2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
constexpr GUID kWebView = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
constexpr GUID kSettings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
constexpr GUID kSettings2 = {
    0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
constexpr GUID kSettings3 = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
constexpr GUID kSettings4 = {
    0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};

struct Color {
  BYTE a, r, g, b;
};

// The handlers the host added, by event, with their tokens.
std::map<std::string, std::map<INT64, IUnknown*>> handlers;
INT64 next_token = 1;
HRESULT Add(const char* event, IUnknown* handler, INT64* token) {
  if (!handler || !token) return E_POINTER;
  handler->AddRef();
  *token = next_token++;
  handlers[event][*token] = handler;
  Note(std::string("add ") + event);
  return S_OK;
}
HRESULT Remove(const char* event, INT64 token) {
  auto& added = handlers[event];
  const auto found = added.find(token);
  if (found == added.end()) {
    Note(std::string("remove of an unknown token ") + event);
    return E_INVALIDARG;
  }
  found->second->Release();
  added.erase(found);
  Note(std::string("remove ") + event);
  return S_OK;
}

// The page's state, as the host sees it.
std::wstring source;
std::vector<std::wstring> filters;
bool navigated = false;
HRESULT environment_failure = S_OK;

// Objects of the tests' page: one environment, controller, view and settings at a time.
Object environment_object, controller_object, view_object, settings_object;

// Settings: each setter of a yes or no writes its name and value.
const std::map<size_t, const char*> kSettingNames = {
    {4, "SetIsScriptEnabled"},
    {6, "SetIsWebMessageEnabled"},
    {8, "SetAreDefaultScriptDialogsEnabled"},
    {10, "SetIsStatusBarEnabled"},
    {12, "SetAreDevToolsEnabled"},
    {14, "SetAreDefaultContextMenusEnabled"},
    {16, "SetAreHostObjectsAllowed"},
    {18, "SetIsZoomControlEnabled"},
    {20, "SetIsBuiltInErrorPageEnabled"},
    {24, "SetAreBrowserAcceleratorKeysEnabled"},
    {26, "SetIsPasswordAutosaveEnabled"},
    {28, "SetIsGeneralAutofillEnabled"},
};
template <size_t Slot>
HRESULT STDMETHODCALLTYPE SetSetting(Object*, BOOL value) {
  Note(std::string("Settings.") + kSettingNames.at(Slot) + " " + std::to_string(value));
  return S_OK;
}

const Table<29>& SettingsTable() {
  static const Table<29> table = [] {
    Table<29> t;
    t.Set(4, &SetSetting<4>);
    t.Set(6, &SetSetting<6>);
    t.Set(8, &SetSetting<8>);
    t.Set(10, &SetSetting<10>);
    t.Set(12, &SetSetting<12>);
    t.Set(14, &SetSetting<14>);
    t.Set(16, &SetSetting<16>);
    t.Set(18, &SetSetting<18>);
    t.Set(20, &SetSetting<20>);
    t.Set(24, &SetSetting<24>);
    t.Set(26, &SetSetting<26>);
    t.Set(28, &SetSetting<28>);
    return t;
  }();
  return table;
}

// The arguments of one event. Each kind has its own table; they share this record.
struct Arguments : Object {
  std::wstring uri;
  std::wstring json;
  BOOL flag = FALSE;  // cancelled, handled
  INT32 state = 0;    // a permission's
  Object* request = nullptr;
  Object* response = nullptr;
};

HRESULT STDMETHODCALLTYPE ArgumentsUri(Arguments* self, LPWSTR* out) {
  *out = Allocate(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgumentsJson(Arguments* self, LPWSTR* out) {
  *out = Allocate(self->json);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgumentsFlag(Arguments* self, BOOL* out) {
  *out = self->flag;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgumentsSetFlag(Arguments* self, BOOL value) {
  self->flag = value;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgumentsSetState(Arguments* self, INT32 value) {
  self->state = value;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgumentsState(Arguments* self, INT32* value) {
  *value = self->state;
  return S_OK;
}

const Table<10>& NavigationTable() {
  static const Table<10> table = [] {
    Table<10> t;
    t.Set(3, &ArgumentsUri);
    t.Set(7, &ArgumentsFlag);     // Cancel
    t.Set(8, &ArgumentsSetFlag);  // SetCancel
    return t;
  }();
  return table;
}

const Table<11>& NewWindowTable() {
  static const Table<11> table = [] {
    Table<11> t;
    t.Set(3, &ArgumentsUri);
    t.Set(6, &ArgumentsSetFlag);  // SetHandled
    t.Set(7, &ArgumentsFlag);     // Handled
    return t;
  }();
  return table;
}

const Table<9>& PermissionTable() {
  static const Table<9> table = [] {
    Table<9> t;
    t.Set(3, &ArgumentsUri);
    t.Set(6, &ArgumentsState);     // State
    t.Set(7, &ArgumentsSetState);  // SetState
    return t;
  }();
  return table;
}

const Table<6>& MessageTable() {
  static const Table<6> table = [] {
    Table<6> t;
    t.Set(3, &ArgumentsUri);   // Source
    t.Set(4, &ArgumentsJson);  // WebMessageAsJson
    return t;
  }();
  return table;
}

// A request: its address, and its method in `json`.
const Table<10>& RequestTable() {
  static const Table<10> table = [] {
    Table<10> t;
    t.Set(3, &ArgumentsUri);
    t.Set(5, &ArgumentsJson);  // Method
    return t;
  }();
  return table;
}

struct Response : Object {
  INT32 status = 0;
  std::wstring reason;
  std::wstring headers;
  std::string body;
};
std::deque<Response> responses;
const Table<10>& ResponseTable() {
  static const Table<10> table;
  return table;
}

HRESULT STDMETHODCALLTYPE ResourceRequest(Arguments* self, Object** out) {
  ++self->request->references;
  *out = self->request;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ResourceSetResponse(Arguments* self, Object* response) {
  if (response) ++response->references;
  self->response = response;
  return S_OK;
}
const Table<8>& ResourceTable() {
  static const Table<8> table = [] {
    Table<8> t;
    t.Set(3, &ResourceRequest);
    t.Set(5, &ResourceSetResponse);
    return t;
  }();
  return table;
}

// The environment.
HRESULT STDMETHODCALLTYPE CreateController(Object*, HWND parent, IUnknown* handler) {
  if (!IsWindow(parent)) {
    Note("CreateCoreWebView2Controller on a window that is not there");
    return E_INVALIDARG;
  }
  Note("Environment.CreateCoreWebView2Controller");
  handler->AddRef();
  // Lent to the handler, which takes a reference of its own if it keeps it.
  Later([handler] {
    Invoke(handler, S_OK, &controller_object);
    handler->Release();
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CreateResponse(Object*, IStream* content, INT32 status, LPCWSTR reason,
                                         LPCWSTR headers, Object** out) {
  Response* response = &responses.emplace_back();  // kept, as every fake object is
  response->vtable = ResponseTable().slots.data();
  response->name = "WebResourceResponse";
  response->interfaces = {kUnknown};
  response->status = status;
  response->reason = reason ? reason : L"";
  response->headers = headers ? headers : L"";
  if (content) {
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
      response->body.append(buffer, got);
    }
  }
  *out = response;
  return S_OK;
}

const Table<8>& EnvironmentTable() {
  static const Table<8> table = [] {
    Table<8> t;
    t.Set(3, &CreateController);
    t.Set(4, &CreateResponse);
    return t;
  }();
  return table;
}

// The controller, with Controller2's two slots after its own.
HRESULT STDMETHODCALLTYPE SetIsVisible(Object*, BOOL visible) {
  Note("Controller.SetIsVisible " + std::to_string(visible));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE SetBounds(Object*, RECT bounds) {
  Note("Controller.SetBounds " + std::to_string(bounds.right - bounds.left) + "x" +
       std::to_string(bounds.bottom - bounds.top));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE MoveFocus(Object*, INT32 reason) {
  Note("Controller.MoveFocus " + std::to_string(reason));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE Close(Object*) {
  Note("Controller.Close");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CoreWebView2(Object*, Object** out) {
  ++view_object.references;
  *out = &view_object;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE SetDefaultBackgroundColor(Object*, Color color) {
  char text[16];
  wsprintfA(text, "%02x%02x%02x%02x", color.a, color.r, color.g, color.b);
  Note(std::string("Controller2.SetDefaultBackgroundColor ") + text);
  return S_OK;
}

const Table<28>& ControllerTable() {
  static const Table<28> table = [] {
    Table<28> t;
    t.Set(4, &SetIsVisible);
    t.Set(6, &SetBounds);
    t.Set(12, &MoveFocus);
    t.Set(24, &Close);
    t.Set(25, &CoreWebView2);
    t.Set(27, &SetDefaultBackgroundColor);
    return t;
  }();
  return table;
}

// The web view.
HRESULT STDMETHODCALLTYPE Settings(Object*, Object** out) {
  ++settings_object.references;
  *out = &settings_object;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE Source(Object*, LPWSTR* out) {
  *out = Allocate(source);
  return S_OK;
}
void PostFrom(const std::wstring& from, const std::wstring& json);

// A program under test has no test to drive its page; BRINDLEX_TEST_PAGE_CALLS holds the messages,
// one a line, that its page posts once it has loaded.
void PostScriptedCalls() {
  const DWORD size = GetEnvironmentVariableW(L"BRINDLEX_TEST_PAGE_CALLS", nullptr, 0);
  if (size == 0) return;
  std::wstring calls(size, L'\0');
  calls.resize(GetEnvironmentVariableW(L"BRINDLEX_TEST_PAGE_CALLS", calls.data(), size));
  for (size_t start = 0; start < calls.size();) {
    const size_t end = std::min(calls.find(L'\n', start), calls.size());
    Later([line = calls.substr(start, end - start)] { PostFrom(source, line); });
    start = end + 1;
  }
}

HRESULT STDMETHODCALLTYPE Navigate(Object*, LPCWSTR uri) {
  Note("WebView.Navigate " + Narrow(uri));
  source = uri;
  navigated = true;
  PostScriptedCalls();
  return S_OK;
}
template <size_t Slot>
HRESULT STDMETHODCALLTYPE AddHandler(Object*, IUnknown* handler, INT64* token);
template <size_t Slot>
HRESULT STDMETHODCALLTYPE RemoveHandler(Object*, INT64 token);

const std::map<size_t, const char*> kEvents = {
    {7, "NavigationStarting"},  {17, "FrameNavigationStarting"}, {23, "PermissionRequested"},
    {34, "WebMessageReceived"}, {44, "NewWindowRequested"},      {55, "WebResourceRequested"},
};
template <size_t Slot>
HRESULT STDMETHODCALLTYPE AddHandler(Object*, IUnknown* handler, INT64* token) {
  return Add(kEvents.at(Slot), handler, token);
}
template <size_t Slot>
HRESULT STDMETHODCALLTYPE RemoveHandler(Object*, INT64 token) {
  return Remove(kEvents.at(Slot - 1), token);
}

HRESULT STDMETHODCALLTYPE AddScript(Object*, LPCWSTR script, IUnknown* handler) {
  const std::wstring_view text = script ? script : L"";
  Note(std::string("WebView.AddScriptToExecuteOnDocumentCreated") +
       (text.find(L"\"__ipc\"") != std::wstring_view::npos ? " with window.__ipc" : ""));
  if (handler) {
    handler->AddRef();
    Later([handler] {
      Invoke(handler, S_OK, L"script");
      handler->Release();
    });
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PostJson(Object*, LPCWSTR json) {
  Note("WebView.PostWebMessageAsJson " + Narrow(json));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE AddFilter(Object*, LPCWSTR uri, INT32 context) {
  Note("WebView.AddWebResourceRequestedFilter " + Narrow(uri) + " " + std::to_string(context));
  filters.push_back(uri);
  return S_OK;
}

const Table<61>& ViewTable() {
  static const Table<61> table = [] {
    Table<61> t;
    t.Set(3, &Settings);
    t.Set(4, &Source);
    t.Set(5, &Navigate);
    t.Set(7, &AddHandler<7>);
    t.Set(8, &RemoveHandler<8>);
    t.Set(17, &AddHandler<17>);
    t.Set(18, &RemoveHandler<18>);
    t.Set(23, &AddHandler<23>);
    t.Set(24, &RemoveHandler<24>);
    t.Set(27, &AddScript);
    t.Set(32, &PostJson);
    t.Set(34, &AddHandler<34>);
    t.Set(35, &RemoveHandler<35>);
    t.Set(44, &AddHandler<44>);
    t.Set(45, &RemoveHandler<45>);
    t.Set(55, &AddHandler<55>);
    t.Set(56, &RemoveHandler<56>);
    t.Set(57, &AddFilter);
    return t;
  }();
  return table;
}

void Reset() {
  environment_object =
      Object{EnvironmentTable().slots.data(), "Environment", {kUnknown, kEnvironment}};
  controller_object =
      Object{ControllerTable().slots.data(), "Controller", {kUnknown, kController, kController2}};
  view_object = Object{ViewTable().slots.data(), "WebView", {kUnknown, kWebView}};
  settings_object = Object{SettingsTable().slots.data(),
                           "Settings",
                           {kUnknown, kSettings, kSettings2, kSettings3, kSettings4}};
  source.clear();
  filters.clear();
  navigated = false;
}

// Raises an event with the arguments, at each handler in the order they were added.
void Raise(const char* event, Arguments& arguments) {
  for (const auto& [token, handler] : std::map(handlers[event])) {
    Invoke(handler, static_cast<Object*>(&view_object), static_cast<Object*>(&arguments));
  }
}

Arguments MakeArguments(void* const* vtable, const char* name) {
  Arguments arguments;
  arguments.vtable = vtable;
  arguments.name = name;
  arguments.interfaces = {kUnknown};
  return arguments;
}

std::string last_body;

void PostFrom(const std::wstring& from, const std::wstring& json) {
  Arguments arguments = MakeArguments(MessageTable().slots.data(), "WebMessageReceivedEventArgs");
  arguments.uri = from;
  arguments.json = json;
  Raise("WebMessageReceived", arguments);
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR data_folder,
                                             void* options, IUnknown* handler) {
  Note(std::string("CreateCoreWebView2EnvironmentWithOptions") +
       (browser_folder ? " with a browser folder" : "") + (options ? " with options" : "") +
       (data_folder ? " data " + Narrow(data_folder) : ""));
  if (!handler) return E_POINTER;
  if (FAILED(environment_failure)) return environment_failure;
  Reset();
  handler->AddRef();
  Later([handler] {
    Invoke(handler, S_OK, &environment_object);
    handler->Release();
  });
  return S_OK;
}

// What the host did since the last call; valid until the next.
__declspec(dllexport) const char* BrindlexTestJournal() {
  static std::string taken;
  taken = std::exchange(journal, {});
  return taken.c_str();
}

// The next environment fails to start with `failure`.
__declspec(dllexport) void BrindlexTestFailEnvironment(HRESULT failure) {
  environment_failure = failure;
}

// Whether the host has its web view and has told it where to go.
__declspec(dllexport) BOOL BrindlexTestNavigated() { return navigated; }

// A navigation of the page or one of its frames; whether the host cancelled it.
__declspec(dllexport) BOOL BrindlexTestNavigate(LPCWSTR uri, BOOL frame) {
  Arguments arguments =
      MakeArguments(NavigationTable().slots.data(), "NavigationStartingEventArgs");
  arguments.uri = uri;
  Raise(frame ? "FrameNavigationStarting" : "NavigationStarting", arguments);
  if (!arguments.flag && !frame) source = uri;
  return arguments.flag;
}

// The page asks for a window; whether the host handled it, so that none opens.
__declspec(dllexport) BOOL BrindlexTestNewWindow(LPCWSTR uri) {
  Arguments arguments = MakeArguments(NewWindowTable().slots.data(), "NewWindowRequestedEventArgs");
  arguments.uri = uri;
  Raise("NewWindowRequested", arguments);
  return arguments.flag;
}

// The page asks for a permission; the state the host chose.
__declspec(dllexport) INT32 BrindlexTestPermission(LPCWSTR uri) {
  Arguments arguments =
      MakeArguments(PermissionTable().slots.data(), "PermissionRequestedEventArgs");
  arguments.uri = uri;
  Raise("PermissionRequested", arguments);
  return arguments.state;
}

// The document at `from` posts a message.
__declspec(dllexport) void BrindlexTestPost(LPCWSTR from, LPCWSTR json) { PostFrom(from, json); }

// The page requests an address; the answer's status, or 0 when no filter took the request or no
// handler answered it. Its headers go to the journal and its body to BrindlexTestBody.
__declspec(dllexport) INT32 BrindlexTestRequest(LPCWSTR uri, LPCWSTR method) {
  const std::wstring_view address = uri;
  bool filtered = false;
  for (const std::wstring& filter : filters) {
    const std::wstring_view prefix = std::wstring_view(filter).substr(0, filter.find(L'*'));
    filtered = filtered || address.starts_with(prefix);
  }
  if (!filtered) return 0;
  Arguments request = MakeArguments(RequestTable().slots.data(), "WebResourceRequest");
  request.uri = uri;
  request.json = method;
  Arguments arguments =
      MakeArguments(ResourceTable().slots.data(), "WebResourceRequestedEventArgs");
  arguments.request = &request;
  Raise("WebResourceRequested", arguments);
  const auto* response = static_cast<Response*>(arguments.response);
  if (!response) return 0;
  Note("response " + std::to_string(response->status) + " " + Narrow(response->reason) + "\n" +
       Narrow(response->headers));
  last_body = response->body;
  return response->status;
}

__declspec(dllexport) const char* BrindlexTestBody() { return last_body.c_str(); }

// The references held to the environment, the controller, the view and its settings, beside the
// loader's own one each: all 0 once the host has let go of everything.
__declspec(dllexport) LONG BrindlexTestHeld() {
  return environment_object.references + controller_object.references + view_object.references +
         settings_object.references - 4;
}

}  // extern "C"
