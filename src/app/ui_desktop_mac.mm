// The native window on macOS: AppKit and WKWebView. Not built on Linux (the
// build picks ui_desktop_gtk.cpp there); it follows the same rules:
// every request of the web view goes through the Server's request gate via a
// scheme handler (no listener), answered off the main thread; the pickers
// run NSOpenPanel on the main thread and wait for it; closing and quitting
// wait while a device job runs.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <memory>
#include <string>

#include "app/icon.h"
#include "app/ui_desktop.h"
#include "app/webview_policy.h"
#include "base/log.h"
#include "desktop/http.h"
#include "desktop/server.h"

namespace app {
namespace {

constexpr char kTitle[] = "AI Velmora 玩法社区";
constexpr char kBusyTitle[] = "正在操作设备 / Device busy";
constexpr char kBusyMessage[] =
    "请等待刷机或恢复出厂完成后再关闭窗口，否则设备可能无法启动。\n"
    "Wait for flashing or the factory restore to finish before closing.";

NSString* NS(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }

struct Shell {
  desktop::Server* server = nullptr;
  WindowHooks hooks;
  WindowOptions options;
  NSWindow* window = nil;
  WKWebView* view = nil;
};

bool jobActive(const Shell& s) { return s.hooks.JobActive && s.hooks.JobActive(); }

// Runs `fn` on the main thread and waits for it (at once when already there).
template <typename T>
T onMain(T (^fn)(void)) {
  if ([NSThread isMainThread]) return fn();
  __block T out;
  dispatch_sync(dispatch_get_main_queue(), ^{ out = fn(); });
  return out;
}

base::Result<std::string> pick(Shell& s, bool folders, const std::string& title,
                               const std::string& start, NSArray<NSString*>* extensions) {
  std::string path = onMain<std::string>(^std::string {
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.message = NS(title);
    panel.canChooseDirectories = folders;
    panel.canChooseFiles = !folders;
    panel.canCreateDirectories = YES;
    panel.resolvesAliases = NO;
    panel.allowsMultipleSelection = NO;
    if (!start.empty()) {
      NSString* parent = [NS(start) stringByDeletingLastPathComponent];
      panel.directoryURL = [NSURL fileURLWithPath:parent isDirectory:YES];
    }
    if (extensions != nil) panel.allowedFileTypes = extensions;
    if ([panel runModal] != NSModalResponseOK) return std::string();
    return std::string(panel.URL.fileSystemRepresentation);
  });
  return path;
}

}  // namespace
}  // namespace app

// Hands each web view request to the request gate on a background queue and
// answers it when the gate replies.
@interface ZedadSchemeHandler : NSObject <WKURLSchemeHandler>
@property(nonatomic, assign) app::Shell* shell;
@end

@implementation ZedadSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  auto target = app::PageTarget(task.request.URL.absoluteString.UTF8String);
  if (webView != self.shell->view || !target) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorNoPermissionsToReadFile
                                           userInfo:nil]];
    return;
  }
  desktop::Request req;
  req.method = task.request.HTTPMethod.UTF8String ?: "GET";
  req.target = *target;
  desktop::SplitTarget(req.target, &req.path, &req.query);
  [task.request.allHTTPHeaderFields
      enumerateKeysAndObjectsUsingBlock:^(NSString* k, NSString* v, BOOL*) {
        req.headers.Add(k.UTF8String, v.UTF8String);
      }];
  req.headers.Del("Accept-Encoding");
  NSData* body = task.request.HTTPBody;
  if (body.length > desktop::kMaxBodyBytes) {
    req.body_too_large = true;
  } else if (body != nil) {
    req.body.assign(static_cast<const char*>(body.bytes), body.length);
  }
  app::Shell* shell = self.shell;
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
    shell->server->ServeHTTP(req, [task](desktop::Response resp) {
      std::string bytes;
      if (resp.file) {
        resp.file->ReadAll(&bytes);
      } else if (!resp.head_only) {
        bytes = std::string(desktop::BodyBytes(resp));
      }
      NSMutableDictionary* headers = [NSMutableDictionary dictionary];
      for (const auto& [name, value] : resp.headers.all()) headers[app::NS(name)] = app::NS(value);
      NSHTTPURLResponse* answer = [[NSHTTPURLResponse alloc] initWithURL:task.request.URL
                                                              statusCode:resp.status
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:headers];
      NSData* data = [NSData dataWithBytes:bytes.data() length:bytes.size()];
      dispatch_async(dispatch_get_main_queue(), ^{
        [task didReceiveResponse:answer];
        [task didReceiveData:data];
        [task didFinish];
      });
    });
  });
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end

// Navigation rules, the close guard and the quit check.
@interface ZedadDelegate : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate,
                                     WKUIDelegate>
@property(nonatomic, assign) app::Shell* shell;
@end

@implementation ZedadDelegate
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decide {
  app::NavigationRequest r;
  std::string uri = action.request.URL.absoluteString.UTF8String ?: "";
  r.uri = uri;
  r.new_window = action.targetFrame == nil;
  r.link_clicked = action.navigationType == WKNavigationTypeLinkActivated;
  r.user_gesture = r.link_clicked;
  switch (app::DecideNavigation(r)) {
    case app::Navigation::kAllow:
      decide(WKNavigationActionPolicyAllow);
      return;
    case app::Navigation::kOpenOutside:
      if (self.shell->server->config().Native.OpenURL) self.shell->server->config().Native.OpenURL(uri);
      [[fallthrough]];
    case app::Navigation::kRefuse:
      decide(WKNavigationActionPolicyCancel);
  }
}
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  return nil;  // one window; the navigation rules above decided already
}
- (BOOL)windowShouldClose:(NSWindow*)sender {
  if (!app::jobActive(*self.shell)) return YES;
  NSAlert* alert = [[NSAlert alloc] init];
  alert.alertStyle = NSAlertStyleInformational;
  alert.messageText = app::NS(app::kBusyTitle);
  alert.informativeText = app::NS(app::kBusyMessage);
  [alert runModal];
  return NO;
}
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return YES;
}
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  return app::jobActive(*self.shell) ? NSTerminateCancel : NSTerminateNow;
}
- (void)applicationWillTerminate:(NSNotification*)note {
  if (self.shell->hooks.OnShutdown) self.shell->hooks.OnShutdown();
  // AppKit ends the process after this; start-up's exit order runs here.
  [NSApp stop:nil];
}
@end

namespace app {

bool HasNativeWindow() { return true; }

namespace {
Shell& theShell() {
  static Shell* shell = new Shell();  // lives until the process ends
  return *shell;
}
}  // namespace

desktop::Shell WindowShell(desktop::Shell base) {
  Shell* s = &theShell();
  base.ChooseDir = [s](const std::string& title, const std::string& start) {
    return pick(*s, true, title, start, nil);
  };
  base.ChooseFile = [s](const std::string& title) {
    return pick(*s, false, title, "", @[ @"bin" ]);
  };
  base.ChooseImage = [s](const std::string& title) {
    return pick(*s, false, title, "", @[ @"png", @"jpg", @"jpeg", @"webp", @"gif", @"bmp", @"heic" ]);
  };
  if (!base.OpenURL) {
    base.OpenURL = [](const std::string& url) -> base::Error {
      if (!IsWebAddress(url)) return base::Error::New("not a web address: " + url);
      return onMain<base::Error>(^base::Error {
        bool ok = [[NSWorkspace sharedWorkspace] openURL:[NSURL URLWithString:NS(url)]];
        return ok ? base::Error() : base::Error::New("open " + url + ": failed");
      });
    };
  }
  return base;
}

base::Error RunUI(desktop::Server& server, const WindowHooks& hooks, const WindowOptions& options) {
  @autoreleasepool {
    Shell* s = &theShell();
    s->server = &server;
    s->hooks = hooks;
    s->options = options;

    NSApplication* app = [NSApplication sharedApplication];
    app.activationPolicy = NSApplicationActivationPolicyRegular;
    ZedadDelegate* delegate = [[ZedadDelegate alloc] init];
    delegate.shell = s;
    app.delegate = delegate;
    std::string_view icon = AppIcon();
    app.applicationIconImage =
        [[NSImage alloc] initWithData:[NSData dataWithBytes:icon.data() length:icon.size()]];

    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    ZedadSchemeHandler* handler = [[ZedadSchemeHandler alloc] init];
    handler.shell = s;
    [config setURLSchemeHandler:handler forURLScheme:NS(kPageScheme)];
    s->window = [[NSWindow alloc]
        initWithContentRect:NSMakeRect(0, 0, 1280, 860)
                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                    backing:NSBackingStoreBuffered
                      defer:NO];
    s->window.title = NS(kTitle);
    s->window.contentMinSize = NSMakeSize(980, 680);
    s->window.backgroundColor = [NSColor colorWithSRGBRed:12 / 255.0
                                                    green:12 / 255.0
                                                     blue:13 / 255.0
                                                    alpha:1];
    s->window.delegate = delegate;
    s->view = [[WKWebView alloc] initWithFrame:s->window.contentView.bounds configuration:config];
    [s->view setValue:@NO forKey:@"drawsBackground"];
    s->view.navigationDelegate = delegate;
    s->view.UIDelegate = delegate;
    s->view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    [s->window.contentView addSubview:s->view];
    [s->window center];
    [s->view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:NS(kStartURL)]]];
    [s->window makeKeyAndOrderFront:nil];
    [app activateIgnoringOtherApps:YES];
    [app run];
  }
  return base::Error();
}

}  // namespace app
