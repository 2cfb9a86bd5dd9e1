<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="th" sourcelanguage="en">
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
        <translation>เซิร์ฟเวอร์</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>ทดสอบ</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>ตั้งค่า</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>เชื่อมต่อแล้ว</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>กำลังเชื่อมต่อ…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>ไม่ได้เชื่อมต่อ</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>กำลังหลบเลี่ยงการปิดกั้น…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>เชื่อมต่อไม่สำเร็จ โปรดลองอีกครั้ง</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>บริการอุโมงค์ของ Velk VPN ติดตั้งไม่ถูกต้อง โปรดติดตั้งแอปใหม่</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>เชื่อมต่อ</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>ตัดการเชื่อมต่อ</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>หยุด</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>เริ่ม</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>เริ่มใหม่</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>ตรวจสอบอีกครั้ง</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>เพิ่ม</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>เซิร์ฟเวอร์ปัจจุบัน</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>ปิง</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 อัตโนมัติ (ดีที่สุด)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>อัตโนมัติ (ดีที่สุด)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>อัปโหลด</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>ดาวน์โหลด</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>ปริมาณการใช้</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>เวลา</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>การวินิจฉัย</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>กำลังวินิจฉัย…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>วินิจฉัยเสร็จสิ้น</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>การเชื่อมต่อ</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>ความหน่วง</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>การตรวจที่ล้มเหลว</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>จิตเตอร์</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>คะแนนรวม</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>ตรวจสอบการเชื่อมต่ออินเทอร์เน็ตแล้วลองอีกครั้ง</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>ดี</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>พอใช้</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>แย่</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>ไม่มีการเชื่อมต่อ</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>ยอดเยี่ยม</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>ดี</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>พอใช้</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>แย่</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>ทดสอบความเร็ว</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>วัดผ่านอุโมงค์ VPN ที่ใช้งานอยู่</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>เซิร์ฟเวอร์ทดสอบ</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>พร้อม</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>กำลังวัดปิง…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>กำลังทดสอบ…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>เสร็จสิ้น</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>โปรดเชื่อมต่อก่อน</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>ทดสอบความเร็วไม่สำเร็จ — โปรดตรวจสอบการเชื่อมต่อ</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>ไม่มีข้อมูลใดย้อนกลับมาผ่านอุโมงค์ จึงไม่มีอะไรให้วัด รอสักครู่แล้วลองอีกครั้ง</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>ปิงหลายเซิร์ฟเวอร์</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>เพิ่มเซิร์ฟเวอร์</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>ชื่อ</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>โฮสต์ (เช่น example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>หมดเวลา/ล้มเหลว</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>ภาษา</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>ตามค่าเริ่มต้นของระบบ</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>การเชื่อมต่อ</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>ความเป็นส่วนตัว</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>เกี่ยวกับ</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>เชื่อมต่ออัตโนมัติเมื่อเปิดแอป</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>เชื่อมต่อทุกครั้งที่เปิดแอป แม้คุณจะปิด VPN ไว้ก็ตาม</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>โปรโตคอล</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>Auto/TCP (VLESS+Reality) เสถียรที่สุดและตรวจจับได้ยากที่สุด ส่วน UDP (iOS) เร็วกว่าบนเครือข่ายเปิด และจะกลับไปใช้ TCP เมื่อใช้งานไม่ได้</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>บล็อกโฆษณา</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>บล็อกโฆษณาและตัวติดตามผ่าน DNS</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>DNS ที่กำหนดเอง</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>เช่น %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>แอปที่เชื่อถือได้ (แยกอุโมงค์)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>บน iOS นั้น Apple ไม่อนุญาตให้ยกเว้นแอปใดแอปหนึ่งออกจาก VPN หากแอปธนาคาร แอปภาครัฐ หรือแอปแชร์รถหยุดทำงานขณะเปิด VPN ให้ปิด VPN ชั่วคราว หรือใช้ IP ที่สะอาด (ที่อยู่อาศัย)</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>เว็บไซต์ที่ไม่ผ่าน VPN</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>เว็บไซต์เหล่านี้จะเปิดโดยตรงโดยไม่ผ่าน VPN</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>เช่น %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>เพิ่มเว็บไซต์</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>โปรดป้อนเว็บไซต์ที่ถูกต้อง เช่น %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>แอปและเว็บไซต์ยอดนิยมของรัสเซีย (ธนาคาร สายการบิน หน่วยงานรัฐ) จะไม่ผ่าน VPN โดยอัตโนมัติ</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>เวอร์ชัน</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>นโยบายความเป็นส่วนตัว</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>ส่งความคิดเห็น</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>Telegram ของเรา</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>ข่าวสารและเคล็ดลับเพื่อการเชื่อมต่อที่ไม่สะดุด</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>ฝ่ายช่วยเหลือทาง Telegram</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>เชื่อมบัญชีของคุณและรับความช่วยเหลือตลอด 24 ชั่วโมง</translation>
    </message>
</context>
</TS>
