<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa" sourcelanguage="en">
<context>
    <name></name>
    <message id="appTitle">
        <source>Velk VPN</source>
        <translation>Velk VPN</translation>
    </message>
    <message id="navVpn">
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message id="navNodes">
        <source>Nodes</source>
        <translation>سرورها</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>تست</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>تنظیمات</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>متصل</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>در حال اتصال…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>قطع‌شده</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>در حال دور زدن فیلترینگ…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>اتصال برقرار نشد. لطفاً دوباره تلاش کنید.</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>سرویس تونل Velk VPN به‌درستی نصب نشده است. لطفاً برنامه را دوباره نصب کنید.</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>اتصال</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>قطع اتصال</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>توقف</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>شروع</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>شروع دوباره</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>اجرای دوباره</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>افزودن</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>سرور فعلی</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>پینگ</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 خودکار (بهترین)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>خودکار (بهترین)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>آپلود</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>دانلود</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>مصرف</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>زمان</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>عیب‌یابی</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>در حال عیب‌یابی…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>عیب‌یابی کامل شد</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>وضعیت اتصال</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>تأخیر</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>بررسی‌های ناموفق</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>جیتر</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>امتیاز کلی</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>اتصال اینترنت خود را بررسی کنید و دوباره تلاش کنید.</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>خوب</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>متوسط</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>ضعیف</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>بدون اتصال</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>عالی</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>خوب</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>متوسط</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>ضعیف</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>تست سرعت</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>از طریق تونل فعال VPN اندازه‌گیری می‌شود</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>سرور تست</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>آماده</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>در حال پینگ…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>در حال تست…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>انجام شد</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>ابتدا متصل شوید</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>تست سرعت ناموفق بود — اتصال خود را بررسی کنید</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>هیچ داده‌ای از طریق تونل برنگشت، پس چیزی برای اندازه‌گیری نبود. چند ثانیه صبر کنید و دوباره اجرا کنید.</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>پینگ چند سرور</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>افزودن سرور</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>نام</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>میزبان (مثلاً example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>پایان مهلت/خطا</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>زبان</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>پیش‌فرض سیستم</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>اتصال</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>حریم خصوصی</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>درباره</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>اتصال خودکار هنگام اجرا</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>هر بار که برنامه را باز می‌کنید متصل شود، حتی اگر VPN را خاموش گذاشته باشید</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>پروتکل</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>حالت Auto/TCP (VLESS+Reality) پایدارترین و پنهان‌ترین گزینه است. UDP (iOS) در شبکه‌های باز سریع‌تر است و اگر در دسترس نباشد به TCP برمی‌گردد.</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>مسدودسازی تبلیغات</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>مسدود کردن تبلیغات و ردیاب‌ها از طریق DNS</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>DNS سفارشی</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>مثلاً %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>برنامه‌های مورد اعتماد (تونل تقسیم‌شده)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>در iOS، اپل اجازه نمی‌دهد برنامه‌های خاصی از VPN مستثنا شوند. اگر برنامهٔ بانک، خدمات دولتی یا اشتراک خودرو هنگام روشن بودن VPN کار نکرد، VPN را برای مدت کوتاهی خاموش کنید یا از یک IP تمیز (خانگی) استفاده کنید.</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>وب‌سایت‌های خارج از VPN</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>این سایت‌ها مستقیم و بدون عبور از VPN باز می‌شوند.</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>مثلاً %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>افزودن وب‌سایت</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>یک وب‌سایت معتبر وارد کنید، مثلاً %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>برنامه‌ها و سایت‌های پرطرفدار روسی (بانک‌ها، شرکت‌های هواپیمایی، خدمات دولتی) به‌طور خودکار بدون VPN باز می‌شوند.</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>نسخه</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>سیاست حفظ حریم خصوصی</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>بازخورد</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>تلگرام ما</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>اخبار و نکته‌هایی برای متصل ماندن</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>پشتیبانی تلگرام</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>حساب خود را متصل کنید و شبانه‌روزی کمک بگیرید</translation>
    </message>
</context>
</TS>
