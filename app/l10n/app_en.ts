<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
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
        <translation>Nodes</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>Test</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>Connected</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>Disconnected</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>Bypassing censorship…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>Couldn&apos;t connect. Please try again.</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>Stop</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>Restart</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>Run Again</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>Add</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>Current Node</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>Ping</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 Auto (Best)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>Auto (Best)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>Upload</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>Usage</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>Time</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>Diagnostics</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>Running diagnostics…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>Diagnostics Complete</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>Connectivity</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>Latency</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>Failed probes</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>Jitter</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>Overall Score</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>Check your internet connection and try again.</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>Good</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>Fair</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>Poor</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>No connection</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>Excellent</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>Good</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>Fair</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>Poor</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>Speed Test</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>Measured through the active VPN tunnel</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>Test node</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>Ready</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>Pinging…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>Testing…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>Done</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>Connect first</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>Speed test failed — check your connection</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>Ping Multi-Node</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>Add Node</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>Host (e.g. example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>Timeout/Failure</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>Language</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>System default</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>Connection</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>Privacy</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>About</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>Auto-connect on launch</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>Connect every time you open the app, even if you left the VPN off</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>Protocol</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>Ad Block</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>Block ads and trackers via DNS</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>Custom DNS</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>e.g. %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>Trusted apps (split tunnel)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>Websites outside the VPN</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>These sites open directly, bypassing the VPN.</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>e.g. %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>Add website</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>Enter a valid website, e.g. %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>Privacy Policy</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>Feedback</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>Our Telegram</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>News and tips on staying connected</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>Telegram support</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>Link your account and get help around the clock</translation>
    </message>
</context>
</TS>
