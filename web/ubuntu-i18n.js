// Sign-in copy and the older nested phrase table. Loaded before desktop.js, which reads them
// through loginCopy() and tr(); this file only defines globals.
"use strict";

window.razOzorLoginTexts = {
  "en": {
    "language": "Language",
    "heading": "Sign in to your account",
    "provider": "Sign in with",
    "email": "Email",
    "password": "Password",
    "privacy": "Read Privacy Policy",
    "login": "Login",
    "register": "Register",
    "registration": "",
    "forgot": "Forgot password",
    "reset": "Reset your password on our website."
  },
  "de": {
    "language": "Sprache",
    "heading": "Mit deinem Konto anmelden",
    "provider": "Anmelden mit",
    "email": "E-Mail",
    "password": "Passwort",
    "privacy": "Datenschutzerklärung lesen",
    "login": "Anmelden",
    "register": "Registrieren",
    "registration": "Für die VPN-Nutzung benötigst du ein Konto und ein aktives Abo.",
    "forgot": "Passwort vergessen",
    "reset": "Setze dein Passwort auf unserer Webseite zurück."
  },
  "zh": {
    "language": "语言",
    "heading": "登录你的账户",
    "provider": "登录方式：",
    "email": "电子邮件",
    "password": "密码",
    "privacy": "阅读隐私政策",
    "login": "登录",
    "register": "注册",
    "registration": "使用 VPN 需要账户和有效订阅。",
    "forgot": "忘记密码",
    "reset": "请在我们的网站重置密码。"
  },
  "ru": {
    "language": "Язык",
    "heading": "Войти в аккаунт",
    "provider": "Войти через",
    "email": "Электронная почта",
    "password": "Пароль",
    "privacy": "Политика конфиденциальности",
    "login": "Войти",
    "register": "Регистрация",
    "registration": "Для VPN нужны аккаунт и активная подписка.",
    "forgot": "Забыли пароль",
    "reset": "Сбросьте пароль на нашем сайте."
  },
  "bs": {
    "language": "Jezik",
    "heading": "Prijavite se na svoj račun",
    "provider": "Prijava putem",
    "email": "E-pošta",
    "password": "Lozinka",
    "privacy": "Pročitajte politiku privatnosti",
    "login": "Prijava",
    "register": "Registracija",
    "registration": "Za VPN su potrebni račun i aktivna pretplata.",
    "forgot": "Zaboravljena lozinka",
    "reset": "Ponovo postavite lozinku na našoj web stranici."
  },
  "es": {
    "language": "Idioma",
    "heading": "Inicia sesión en tu cuenta",
    "provider": "Continuar con",
    "email": "Correo electrónico",
    "password": "Contraseña",
    "privacy": "Leer política de privacidad",
    "login": "Iniciar sesión",
    "register": "Registrarse",
    "registration": "Para usar la VPN necesitas una cuenta y una suscripción activa.",
    "forgot": "Olvidé mi contraseña",
    "reset": "Restablece tu contraseña en nuestra web."
  },
  "it": {
    "language": "Lingua",
    "heading": "Accedi al tuo account",
    "provider": "Accedi con",
    "email": "E-mail",
    "password": "Password",
    "privacy": "Leggi la privacy policy",
    "login": "Accedi",
    "register": "Registrati",
    "registration": "Per usare la VPN servono un account e un abbonamento attivo.",
    "forgot": "Password dimenticata",
    "reset": "Reimposta la password sul nostro sito."
  },
  "tr": {
    "language": "Dil",
    "heading": "Hesabınıza giriş yapın",
    "provider": "Giriş yöntemi:",
    "email": "E-posta",
    "password": "Şifre",
    "privacy": "Gizlilik politikasını okuyun",
    "login": "Giriş yap",
    "register": "Kayıt ol",
    "registration": "VPN için bir hesap ve etkin abonelik gereklidir.",
    "forgot": "Şifremi unuttum",
    "reset": "Şifrenizi web sitemizde sıfırlayın."
  },
  "ku": {
    "language": "Ziman",
    "heading": "Têkeve hesabê xwe",
    "provider": "Têketin bi",
    "email": "E-name",
    "password": "Şîfre",
    "privacy": "Siyaseta nepenîtiyê bixwîne",
    "login": "Têkeve",
    "register": "Qeyd bike",
    "registration": "Ji bo VPN hesabek û abonetiyeke çalak pêwîst e.",
    "forgot": "Şîfre ji bîr kir",
    "reset": "Şîfreya xwe li malpera me nû bike."
  },
  "ar": {
    "language": "اللغة",
    "heading": "تسجيل الدخول إلى حسابك",
    "provider": "تسجيل الدخول باستخدام",
    "email": "البريد الإلكتروني",
    "password": "كلمة المرور",
    "privacy": "قراءة سياسة الخصوصية",
    "login": "تسجيل الدخول",
    "register": "إنشاء حساب",
    "registration": "يتطلب استخدام VPN حسابًا واشتراكًا نشطًا.",
    "forgot": "نسيت كلمة المرور",
    "reset": "أعد تعيين كلمة المرور على موقعنا."
  },
  "fa": {
    "language": "زبان",
    "heading": "ورود به حساب کاربری",
    "provider": "ورود با",
    "email": "ایمیل",
    "password": "رمز عبور",
    "privacy": "مطالعه سیاست حریم خصوصی",
    "login": "ورود",
    "register": "ثبتنام",
    "registration": "برای استفاده از VPN به حساب و اشتراک فعال نیاز دارید.",
    "forgot": "فراموشی رمز عبور",
    "reset": "رمز عبور را در وبسایت ما بازنشانی کنید."
  }
};

// Only en, bs, zh and it ever decide a text here: de, ru and ku are answered by the desktop
// table first, and the other languages never had these phrases.
window.razOzorTranslations = {
  "en": {
    "login": "Login",
    "logout": "Logout",
    "logging_privacy": "Logging Policy",
    "privacy": "Privacy Terms",
    "terms": "Terms of Use",
    "account": {
      "u_are_already_logged_with": "You are already logged with Email/Username",
      "or": "or"
    },
    "continue": "Continue",
    "connect": "Connect",
    "ready_to_connect": "Ready to connect",
    "default": "Default"
  },
  "de": {
    "login": "Anmelden",
    "logout": "Abmelden",
    "logging_privacy": "Protokollierungsrichtlinie",
    "privacy": "Datenschutzbedingungen",
    "terms": "Nutzungsbedingungen",
    "account": {
      "u_are_already_logged_with": "Du bist bereits mit E-Mail/Benutzername angemeldet",
      "or": "oder"
    },
    "continue": "Weiter",
    "connect": "Verbinden",
    "ready_to_connect": "Bereit zum Verbinden",
    "default": "Standard"
  },
  "zh": {
    "login": "登录",
    "logout": "登出",
    "logging_privacy": "日志记录策略",
    "privacy": "隐私权与条款",
    "terms": "使用条款",
    "account": {
      "u_are_already_logged_with": "您已经使用电子邮件/用户名登录",
      "or": "或者"
    },
    "continue": "继续",
    "connect": "连接",
    "ready_to_connect": "准备连接",
    "default": "默认"
  },
  "ru": {
    "login": "Войти",
    "logout": "Выйти",
    "logging_privacy": "Политика ведения журналов",
    "privacy": "Условия конфиденциальности",
    "terms": "Условия использования",
    "account": {
      "u_are_already_logged_with": "Вы уже вошли с e-mail/именем пользователя",
      "or": "или"
    },
    "continue": "Продолжить",
    "connect": "Подключить",
    "ready_to_connect": "Готово к подключению",
    "default": "По умолчанию"
  },
  "bs": {
    "login": "Ulogovati se",
    "logout": "Odjaviti se",
    "logging_privacy": "Pravila evidentiranja",
    "privacy": "Uslovi privatnosti",
    "terms": "Pravila korištenja",
    "account": {
      "u_are_already_logged_with": "Već ste prijavljeni sa e-poštom/korisničkim imenom",
      "or": "ili"
    },
    "continue": "Nastavi",
    "connect": "Poveži",
    "ready_to_connect": "Spremno za povezivanje",
    "default": "Zadano"
  },
  "es": {},
  "it": {
    "login": "Accesso",
    "logout": "Disconnettersi",
    "logging_privacy": "Politica di registrazione",
    "privacy": "Termini e Condizioni",
    "terms": "Condizioni d'uso",
    "account": {
      "u_are_already_logged_with": "Hai già effettuato l'accesso con Email/Nome utente",
      "or": "O"
    },
    "continue": "Continua",
    "connect": "Collegare",
    "ready_to_connect": "Pronto a connetterti",
    "default": "Predefinito"
  },
  "tr": {},
  "ku": {
    "login": "Têkeve",
    "logout": "Derkeve",
    "logging_privacy": "Siyaseta tomarkirinê",
    "privacy": "Mercên nepenîtiyê",
    "terms": "Mercên bikaranînê",
    "account": {
      "u_are_already_logged_with": "Tu jixwe bi e-name/navê bikarhêner têketî yî",
      "or": "an"
    },
    "continue": "Bidomîne",
    "connect": "Girê bide",
    "ready_to_connect": "Ji bo girêdanê amade ye",
    "default": "Standard"
  },
  "ar": {},
  "fa": {}
};
