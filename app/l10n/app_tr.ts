<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr" sourcelanguage="en">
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
        <translation>Sunucular</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>Test</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>Ayarlar</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>Bağlandı</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>Bağlanıyor…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>Bağlı değil</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>Engel aşılıyor…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>Bağlanılamadı. Lütfen tekrar deneyin.</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>Velk VPN tünel hizmeti doğru şekilde kurulmamış. Lütfen uygulamayı yeniden yükleyin.</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>Bağlan</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>Bağlantıyı kes</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>Durdur</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>Başlat</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>Yeniden başlat</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>Tekrar çalıştır</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>Ekle</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>Geçerli sunucu</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>Ping</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 Otomatik (En iyi)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>Otomatik (En iyi)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>Yükleme</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>İndirme</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>Kullanım</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>Süre</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>Tanılama</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>Tanılama yapılıyor…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>Tanılama tamamlandı</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>Bağlantı</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>Gecikme</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>Başarısız denemeler</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>Jitter</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>Genel puan</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>İnternet bağlantınızı kontrol edip tekrar deneyin.</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>İyi</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>Orta</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>Zayıf</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>Bağlantı yok</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>Mükemmel</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>İyi</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>Orta</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>Zayıf</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>Hız Testi</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>Etkin VPN tüneli üzerinden ölçülür</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>Test sunucusu</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>Hazır</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>Ping ölçülüyor…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>Test ediliyor…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>Tamamlandı</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>Önce bağlanın</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>Hız testi başarısız oldu — bağlantınızı kontrol edin</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>Tünelden hiçbir veri geri gelmedi, bu yüzden ölçülecek bir şey yoktu. Birkaç saniye bekleyip testi tekrar çalıştırın.</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>Çoklu Sunucu Ping</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>Sunucu ekle</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>Ad</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>Sunucu adresi (ör. example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>Zaman aşımı/Hata</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>Dil</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>Sistem varsayılanı</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>Bağlantı</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>Gizlilik</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>Hakkında</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>Açılışta otomatik bağlan</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>VPN&apos;i kapalı bırakmış olsanız bile uygulamayı her açtığınızda bağlanır</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>Protokol</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>Auto/TCP (VLESS+Reality) en güvenilir ve en zor fark edilen seçenektir. UDP (iOS) açık ağlarda daha hızlıdır ve kullanılamadığında TCP&apos;ye geri döner.</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>Reklam Engelleme</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>Reklamları ve izleyicileri DNS üzerinden engeller</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>Özel DNS</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>ör. %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>Güvenilir uygulamalar (bölünmüş tünel)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>iOS&apos;ta Apple, tek tek uygulamaların VPN dışında bırakılmasına izin vermez. VPN açıkken bir banka, kamu ya da araç paylaşım uygulaması çalışmazsa VPN&apos;i kısa bir süre kapatın veya temiz (konut) bir IP kullanın.</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>VPN dışındaki web siteleri</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>Bu siteler VPN&apos;i atlayarak doğrudan açılır.</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>ör. %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>Web sitesi ekle</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>Geçerli bir web sitesi girin, ör. %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>Popüler Rus uygulamaları ve siteleri (bankalar, havayolları, kamu hizmetleri) VPN&apos;i otomatik olarak atlar.</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>Sürüm</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>Gizlilik Politikası</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>Geri bildirim</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>Telegram kanalımız</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>Bağlantıda kalmak için haberler ve ipuçları</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>Telegram desteği</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>Hesabınızı bağlayın, günün her saati yardım alın</translation>
    </message>
</context>
</TS>
