<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar" sourcelanguage="en">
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
        <translation>الخوادم</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>اختبار</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>الإعدادات</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>متصل</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>جارٍ الاتصال…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>غير متصل</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>جارٍ تجاوز الحجب…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>تعذّر الاتصال. يُرجى المحاولة مرة أخرى.</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>خدمة النفق في Velk VPN غير مثبّتة بشكل صحيح. يُرجى إعادة تثبيت التطبيق.</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>اتصال</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>قطع الاتصال</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>إيقاف</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>بدء</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>إعادة البدء</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>تشغيل مرة أخرى</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>إضافة</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>الخادم الحالي</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>بينغ</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 تلقائي (الأفضل)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>تلقائي (الأفضل)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>الرفع</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>التنزيل</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>الاستهلاك</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>المدة</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>التشخيص</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>جارٍ التشخيص…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>اكتمل التشخيص</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>الاتصال</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>زمن الاستجابة</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>الفحوصات الفاشلة</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>التذبذب</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>التقييم العام</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>تحقّق من اتصالك بالإنترنت ثم حاول مرة أخرى.</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>جيد</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>مقبول</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>ضعيف</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>لا يوجد اتصال</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>ممتاز</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>جيد</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>مقبول</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>ضعيف</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>اختبار السرعة</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>يُقاس عبر نفق VPN النشط</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>خادم الاختبار</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>جاهز</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>جارٍ قياس زمن الاستجابة…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>جارٍ الاختبار…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>تم</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>اتصل أولاً</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>فشل اختبار السرعة — تحقّق من اتصالك</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>لم يَعُد أي شيء عبر النفق، فلم يكن هناك ما يمكن قياسه. انتظر بضع ثوانٍ ثم أعد التشغيل.</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>بينغ لعدة خوادم</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>إضافة خادم</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>الاسم</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>المضيف (مثل example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>انتهت المهلة/فشل</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>اللغة</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>لغة النظام</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>الاتصال</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>الخصوصية</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>حول التطبيق</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>الاتصال التلقائي عند التشغيل</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>الاتصال في كل مرة تفتح فيها التطبيق، حتى لو تركت VPN مغلقًا</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>البروتوكول</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>الوضع Auto/TCP (VLESS+Reality) هو الأكثر موثوقية وتخفّيًا. أما UDP (iOS) فأسرع على الشبكات المفتوحة، ويعود إلى TCP عند تعذّر استخدامه.</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>حظر الإعلانات</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>حظر الإعلانات وأدوات التتبّع عبر DNS</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>DNS مخصّص</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>مثال: %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>التطبيقات الموثوقة (النفق المنقسم)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>على iOS، لا تسمح Apple باستثناء تطبيقات بعينها من VPN. إذا توقّف تطبيق مصرف أو تطبيق حكومي أو تطبيق لمشاركة السيارات عن العمل أثناء تشغيل VPN، فأوقف VPN لفترة قصيرة أو استخدم عنوان IP نظيفًا (سكنيًا).</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>مواقع خارج VPN</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>تُفتح هذه المواقع مباشرةً دون المرور عبر VPN.</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>مثال: %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>إضافة موقع</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>أدخل موقعًا صالحًا، مثل %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>تتجاوز التطبيقات والمواقع الروسية الشائعة (المصارف وشركات الطيران والخدمات الحكومية) شبكة VPN تلقائيًا.</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>الإصدار</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>سياسة الخصوصية</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>إرسال ملاحظات</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>قناتنا على Telegram</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>أخبار ونصائح لتبقى متصلاً دائمًا</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>الدعم عبر Telegram</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>اربط حسابك واحصل على المساعدة على مدار الساعة</translation>
    </message>
</context>
</TS>
