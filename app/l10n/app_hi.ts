<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="hi" sourcelanguage="en">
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
        <translation>सर्वर</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>टेस्ट</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>सेटिंग्स</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>कनेक्टेड</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>कनेक्ट हो रहा है…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>डिस्कनेक्टेड</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>सेंसरशिप को बायपास किया जा रहा है…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>कनेक्ट नहीं हो सका। कृपया फिर से कोशिश करें।</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>Velk VPN की टनल सेवा ठीक से इंस्टॉल नहीं है। कृपया ऐप को फिर से इंस्टॉल करें।</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>कनेक्ट करें</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>डिस्कनेक्ट करें</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>रोकें</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>शुरू करें</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>फिर से शुरू करें</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>फिर से चलाएँ</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>जोड़ें</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>मौजूदा सर्वर</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>पिंग</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 ऑटो (सबसे अच्छा)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>ऑटो (सबसे अच्छा)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>अपलोड</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>डाउनलोड</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>उपयोग</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>समय</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>डायग्नोस्टिक्स</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>डायग्नोस्टिक्स चल रहे हैं…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>डायग्नोस्टिक्स पूरे हुए</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>कनेक्टिविटी</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>लेटेंसी</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>विफल जाँचें</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>जिटर</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>कुल स्कोर</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>अपना इंटरनेट कनेक्शन जाँचें और फिर से कोशिश करें।</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>अच्छा</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>ठीक-ठाक</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>कमज़ोर</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>कोई कनेक्शन नहीं</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>बेहतरीन</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>अच्छा</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>ठीक-ठाक</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>कमज़ोर</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>स्पीड टेस्ट</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>सक्रिय VPN टनल के ज़रिए मापा गया</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>टेस्ट सर्वर</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>तैयार</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>पिंग हो रहा है…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>टेस्ट हो रहा है…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>हो गया</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>पहले कनेक्ट करें</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>स्पीड टेस्ट विफल रहा — अपना कनेक्शन जाँचें</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>टनल से कुछ भी वापस नहीं आया, इसलिए मापने के लिए कुछ नहीं था। कुछ सेकंड रुकें और फिर से चलाएँ।</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>मल्टी-सर्वर पिंग</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>सर्वर जोड़ें</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>नाम</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>होस्ट (जैसे example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>टाइमआउट/विफल</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>भाषा</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>सिस्टम डिफ़ॉल्ट</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>कनेक्शन</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>गोपनीयता</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>ऐप के बारे में</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>ऐप खुलते ही ऑटो-कनेक्ट</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>हर बार ऐप खोलने पर कनेक्ट करें, भले ही आपने VPN बंद छोड़ा हो</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>प्रोटोकॉल</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>Auto/TCP (VLESS+Reality) सबसे भरोसेमंद और सबसे कम पकड़ में आने वाला विकल्प है। UDP (iOS) खुले नेटवर्क पर तेज़ है और उपलब्ध न होने पर TCP पर लौट आता है।</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>विज्ञापन ब्लॉक</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>DNS के ज़रिए विज्ञापन और ट्रैकर ब्लॉक करें</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>कस्टम DNS</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>जैसे %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>भरोसेमंद ऐप्स (स्प्लिट टनल)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>iOS पर Apple अलग-अलग ऐप्स को VPN से बाहर रखने की अनुमति नहीं देता। अगर VPN चालू रहते हुए कोई बैंक, सरकारी या कार-शेयरिंग ऐप काम करना बंद कर दे, तो VPN को थोड़ी देर के लिए बंद करें या साफ़ (रेज़िडेंशियल) IP का इस्तेमाल करें।</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>VPN से बाहर की वेबसाइटें</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>ये साइटें VPN को बायपास करके सीधे खुलती हैं।</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>जैसे %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>वेबसाइट जोड़ें</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>कोई मान्य वेबसाइट दर्ज करें, जैसे %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>लोकप्रिय रूसी ऐप्स और साइटें (बैंक, एयरलाइंस, सरकारी सेवाएँ) अपने आप VPN को बायपास करती हैं।</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>वर्शन</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>गोपनीयता नीति</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>फ़ीडबैक</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>हमारा Telegram</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>कनेक्टेड रहने के लिए खबरें और सुझाव</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>Telegram सहायता</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>अपना अकाउंट लिंक करें और चौबीसों घंटे मदद पाएँ</translation>
    </message>
</context>
</TS>
