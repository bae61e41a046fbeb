// Interface texts by key in Russian and English, and the two language
// preferences shared by every page of the origin.
import { styles } from './bridge.json';

// [key, Russian, English], in table order.
const ROWS = [
  ['brand_tagline', 'Скажите мысль. Получите текст.', 'Say a thought. Get text.'],
  ['auth_email_title', 'Вход', 'Sign in'],
  ['auth_email_hint', 'Email для входа. Продолжим за один шаг.', 'Your email to sign in. One step ahead.'],
  ['auth_email_submit', 'Продолжить', 'Continue'],
  ['auth_password_title', 'Введите пароль', 'Enter your password'],
  ['auth_password_submit', 'Войти', 'Sign in'],
  ['auth_code_title', 'Введите код из письма', 'Enter the code from the email'],
  ['auth_code_suffix', '. Действует 10 минут.', '. Valid for 10 minutes.'],
  ['auth_code_submit', 'Войти', 'Sign in'],
  ['auth_back', 'Назад', 'Back'],
  ['auth_use_code', 'Войти по коду из письма', 'Sign in with an email code'],
  ['banner_title', 'Установите пароль', 'Set a password'],
  ['banner_hint', 'Для быстрого входа без писем.', 'For quick sign-in without emails.'],
  ['banner_set', 'Установить', 'Set'],
  ['banner_later', 'Позже', 'Later'],
  ['hint_record', '— запись в любом приложении.', '— record in any app.'],
  ['hint_record_x11', '— запись в приложениях X11.', '— record in X11 apps.'],
  ['hint_record_unbound', '— не назначена: выберите другое сочетание.', '— not bound: choose another combination.'],
  ['status_idle', 'готов слушать', 'ready'],
  ['status_recording', 'слушаю', 'listening'],
  ['status_transcribing', 'структурирую', 'processing'],
  ['status_finalising', 'обрабатываю', 'finalising'],
  ['log_title', 'Журнал', 'Log'],
  ['settings_title', 'Настройки', 'Settings'],
  ['accessibility_title', 'Универсальный доступ', 'Accessibility'],
  [
    'accessibility_hint',
    'Нужен, чтобы вставлять текст прямо в поле, где стоит курсор: ТАВРИН находит его через специальные возможности рабочего стола. Нажмите кнопку — ТАВРИН включит их.',
    'Needed to insert text straight into the field where your cursor is: ТАВРИН finds it through the desktop\'s accessibility support. Click the button and ТАВРИН turns it on.',
  ],
  ['accessibility_grant', 'Дать доступ', 'Grant access'],
  ['hotkey_title', 'Горячая клавиша', 'Hotkey'],
  [
    'hotkey_hint',
    'Нажмите кнопку и введите новое сочетание клавиш',
    'Press the button and type a new shortcut',
  ],
  [
    'hotkey_refused_typing',
    'Клавиша {combo} печатает символ — добавьте к ней Ctrl, Alt или Super',
    '{combo} types a character — hold Ctrl, Alt or Super with it',
  ],
  ['hotkey_refused_taken', 'Сочетание {combo} уже занято другим приложением', '{combo} is already taken by another application'],
  ['hotkey_refused', 'Не удалось назначить сочетание {combo}', 'Could not set {combo}'],
  ['hotkey_unbound_title', 'Глобальная горячая клавиша не назначена', 'The global hotkey is not bound'],
  [
    'hotkey_unbound_msg',
    'Рабочий стол не назначил горячую клавишу: пока она работает только в приложениях X11. Выберите её снова в настройках — ТАВРИН ещё раз спросит рабочий стол.',
    'The desktop did not bind the hotkey: for now it works in X11 applications only. Choose it again in Settings and ТАВРИН asks the desktop again.',
  ],
  [
    'hotkey_unbound_taken_msg',
    'Рабочий стол не назначил {combo}, а в приложениях X11 это сочетание занято другой программой: горячая клавиша пока не работает нигде. Выберите другое сочетание в настройках.',
    'The desktop did not bind {combo}, and another program holds it in X11 applications: for now the hotkey works nowhere. Choose another combination in Settings.',
  ],
  ['account_title', 'Аккаунт', 'Account'],
  ['set_password_btn', 'Установить пароль', 'Set password'],
  ['logout_btn', 'Выйти', 'Sign out'],
  ['set_password_panel_title', 'Установить пароль', 'Set password'],
  [
    'set_password_panel_hint',
    'Минимум 8 символов. Используется для быстрого входа без кода из почты.',
    'At least 8 characters. Used for quick sign-in without email codes.',
  ],
  ['pw_save', 'Сохранить', 'Save'],
  ['cancel', 'Отмена', 'Cancel'],
  ['style_title', 'Стиль обработки', 'Processing style'],
  [
    'style_hint',
    'Снять «эээ», расставить пунктуацию, разбить на абзацы',
    'Remove fillers, add punctuation, split into paragraphs',
  ],
  ['dict_title', 'Словарь', 'Dictionary'],
  [
    'dict_hint',
    'Слова и имена, которые ТАВРИН будет писать правильно',
    'Words and names ТАВРИН will write correctly',
  ],
  ['dict_add', 'Добавить', 'Add'],
  [
    'dict_empty',
    'Словарь пуст. Добавьте имена, бренды или термины, которые часто диктуете.',
    'Dictionary empty. Add names, brands or terms you often dictate.',
  ],
  ['parallel_title', 'Параллельные диктовки', 'Parallel dictations'],
  [
    'parallel_hint',
    'Можно диктовать в несколько приложений не дожидаясь расшифровки',
    'Dictate to multiple apps without waiting for transcription',
  ],
  ['parallel_cap', 'до {n} одновременно', 'up to {n} at once'],
  ['support_title', 'Поддержка', 'Support'],
  ['support_hint', 'Сообщить о баге или задать вопрос', 'Report a bug or ask a question'],
  ['support_write', 'Написать', 'Write'],
  ['support_my_tickets', 'Мои обращения', 'My tickets'],
  ['support_form_title', 'Новое обращение', 'New request'],
  ['support_form_prefix', 'Ответ придёт на ', 'Reply goes to '],
  ['support_form_suffix', ' в течение рабочего дня.', ' within one business day.'],
  ['support_subject_ph', 'Тема', 'Subject'],
  ['support_body_ph', 'Опишите проблему или вопрос', 'Describe the problem or question'],
  ['support_submit', 'Отправить', 'Send'],
  ['tickets_title', 'Мои обращения', 'My tickets'],
  ['tickets_loading', 'Загружаем…', 'Loading…'],
  [
    'tickets_empty',
    'Обращений пока нет. Используйте кнопку «Написать» чтобы создать первое.',
    'No tickets yet. Use the Write button to create your first.',
  ],
  ['billing_plan_label', 'Тариф', 'Plan'],
  ['billing_plan_active', 'Активен', 'Active'],
  ['billing_payg_label', 'Поминутная оплата', 'Pay as you go'],
  ['billing_unlimited', 'Без ограничений', 'No limits'],
  ['billing_unlimited_until', 'Без ограничений · до {date}', 'No limits · until {date}'],
  ['billing_month_label', 'Месяц', 'Month'],
  ['billing_today_label', 'Сегодня', 'Today'],
  ['billing_until', '· до {date}', '· until {date}'],
  ['billing_free_used', 'Использовано {used} из {total} в этом месяце', 'Used {used} of {total} this month'],
  ['billing_free_used_none', 'Использовано {used}', 'Used {used}'],
  [
    'billing_payg_enabled',
    '{rate} ₽/мин · потрачено {spent} из {cap} в этом месяце',
    '{rate} ₽/min · spent {spent} of {cap} this month',
  ],
  [
    'billing_payg_disabled',
    'Когда включено: {rate} ₽/мин, до {cap} в месяц',
    'When enabled: {rate} ₽/min, up to {cap}/month',
  ],
  ['pending_badge_prefix', 'В очереди:', 'Queued:'],
  [
    'pending_hint',
    'Запись сохранена локально. Отправим автоматически, когда восстановится связь.',
    'Recording saved locally. Will send automatically when connection restores.',
  ],
  ['pending_retry', 'Повтор', 'Retry'],
  ['lang_interface_title', 'Язык интерфейса', 'Interface language'],
  ['lang_interface_hint', 'Перерисовывает интерфейс сразу', 'Redraws the interface immediately'],
  ['lang_transcription_title', 'Язык распознавания', 'Transcription language'],
  [
    'lang_transcription_hint',
    'Язык, на котором распознаётся речь. «Авто» определяет его сам',
    'The language speech is recognised in. Auto detects it',
  ],
  ['lang_auto', 'Авто', 'Auto'],
  ['style_clean', 'Стандартный', 'Standard'],
  ['style_casual', 'Неформальный', 'Casual'],
  ['style_business', 'Формальный', 'Formal'],
  ['style_email', 'Письмо', 'Letter'],
  ['style_notes', 'Заметки', 'Notes'],
  ['style_task', 'Задача', 'Task'],
  ['style_brief', 'Кратко', 'Brief'],
  ['style_post', 'Пост', 'Post'],
  ['style_poet', 'Поэт', 'Poetic'],
  ['history_title', 'История', 'History'],
  ['history_open', 'Открыть историю', 'Open history'],
  ['history_close', 'Закрыть', 'Close'],
  ['history_clear', 'Очистить историю', 'Clear history'],
  ['history_empty', 'История пуста', 'History is empty'],
  ['history_fallback_label', 'Ожидают доставки', 'Pending delivery'],
  ['history_retry_all', 'Повторить все', 'Retry all'],
  ['history_copy', 'Копировать', 'Copy'],
  ['history_insert', 'Вставить', 'Insert'],
  ['history_restyle', 'Стиль ▾', 'Style ▾'],
  ['history_delete', 'Удалить', 'Delete'],
  ['history_cancel_item', 'Отмена', 'Cancel'],
  ['history_retry', 'Повторить', 'Retry'],
  ['history_delivered', 'Доставлено', 'Delivered'],
  ['history_cancelled', 'Отменено', 'Cancelled'],
  ['history_copied', 'Скопировано', 'Copied'],
  ['history_restyle_done', 'Переработано', 'Restyled'],
  ['history_restyle_failed', 'Не удалось переработать', 'Restyle failed'],
  ['history_restyle_no_raw', 'Нет исходного текста для переработки', 'No original text to restyle'],
  [
    'history_confirm_clear',
    'Очистить всю историю? Это действие нельзя отменить.',
    'Clear all history? This cannot be undone.',
  ],
  ['history_expand', 'показать полностью', 'show more'],
  ['history_collapse', 'свернуть', 'show less'],
  ['history_fallback_unknown', 'Неизвестная ошибка', 'Unknown error'],
  ['history_retry_count', 'Попыток: {n}', 'Attempts: {n}'],
  ['history_hint', 'Последние 200 записей, до 90 дней', 'Last 200 recordings, up to 90 days'],
  ['history_no_match', 'Ничего не найдено', 'No recordings match the search'],
  ['history_cause_offline', 'Нет связи с сервером', 'No connection to the server'],
  ['history_cause_signed_out', 'Ждёт входа в аккаунт', 'Waiting for a sign-in'],
  ['toast_sign_in_wait_title', 'Вы не вошли в аккаунт', 'You are not signed in'],
  ['toast_sign_in_wait_msg', 'Записи ждут в очереди и отправятся после входа.', 'Recordings wait in the queue and are sent once you sign in.'],
  ['chip_wait_sign_in', 'В очереди: {n} — войдите в аккаунт', 'Queued: {n} — sign in to send'],
  ['toast_record_start_no_mic', 'Микрофон не найден. Подключите его и попробуйте снова.', 'No microphone found. Connect one and try again.'],
  ['toast_record_start_mic_failed', 'Не удалось открыть микрофон. Проверьте, что он подключён.', 'Could not open the microphone. Check that it is connected.'],
  ['ph_history_search', 'Поиск по тексту…', 'Search recordings…'],
  ['accessibility_requesting', 'Запрашиваем…', 'Requesting…'],
  ['accessibility_open_settings', 'Открыть Настройки', 'Open Settings'],
  [
    'accessibility_deep_hint',
    'Если не получилось — откройте настройки специальных возможностей рабочего стола, включите их и вернитесь в это окно.',
    'If that did not work, open your desktop\'s accessibility settings, turn accessibility on and come back to this window.',
  ],
  ['toast_slow_processing_title', 'Запись долго обрабатывается', 'Recording is taking longer than usual'],
  [
    'toast_slow_processing_msg',
    'Скоро автостоп (~{secs} с). Готовый фрагмент сохранится.',
    'Auto-stop soon (~{secs} s). The ready fragment will be saved.',
  ],
  ['toast_pending_delivered_title', 'Отложенный текст готов', 'Queued text is ready'],
  [
    'toast_pending_delivered_msg',
    'Скопирован в буфер обмена. Ctrl+V — вставить.',
    'Copied to clipboard. Ctrl+V to paste.',
  ],
  ['toast_pending_delivered_many_title', 'Отложенные тексты готовы: {n}', 'Queued texts ready: {n}'],
  [
    'toast_pending_delivered_many_msg',
    'Последний — в буфере обмена (Ctrl+V), все — в истории.',
    'The last one is on the clipboard (Ctrl+V to paste); all of them are in the history.',
  ],
  ['toast_offline_title', 'Нет связи', 'No connection'],
  [
    'toast_offline_msg',
    'Запись сохранена — нажмите «Повтор» в индикаторе.',
    'Recording saved — press Retry in the indicator.',
  ],
  ['toast_offline_no_pending', 'Нет связи с сервером', 'No connection to server'],
  ['toast_concurrent_title', 'Другая запись уже активна', 'Another recording is already active'],
  [
    'toast_concurrent_msg',
    'Дождитесь завершения текущих записей{detail}. Эта сохранена — «Повтор» в индикаторе.',
    'Wait for current recordings to finish{detail}. This one is saved — Retry in the indicator.',
  ],
  ['toast_rate_limit_title', 'Сервер перегружен', 'Server overloaded'],
  [
    'toast_rate_limit_msg',
    'Запись сохранена — нажмите «Повтор» в индикаторе.',
    'Recording saved — press Retry in the indicator.',
  ],
  ['toast_session_expired', 'Сессия истекла. Войдите ещё раз.', 'Session expired. Please sign in again.'],
  ['toast_quota_title', 'Лимит месяца исчерпан', 'Monthly limit reached'],
  [
    'toast_quota_msg',
    'Перейдите на Pro, чтобы продолжить без ограничений.',
    'Upgrade to Pro to continue without limits.',
  ],
  ['toast_timeout_title', 'Превышен лимит времени обработки', 'Processing time limit exceeded'],
  [
    'toast_timeout_msg',
    'Запись сохранена — нажмите «Повтор» когда сервер освободится.',
    'Recording saved — press Retry when the server is available.',
  ],
  ['toast_poll_failed_title', 'Запись не вставилась', 'Recording not inserted'],
  [
    'toast_poll_failed_msg',
    'Сервер не ответил. Запись сохранена — нажмите «Повтор» в индикаторе.',
    'Server didn\'t respond. Recording saved — press Retry in the indicator.',
  ],
  [
    'toast_poll_failed_retry',
    'Запись не вставилась. Попробуйте снова.',
    'Recording not inserted. Please try again.',
  ],
  ['toast_delivery_failed_title', 'Запись не вставилась', 'Recording not inserted'],
  [
    'toast_delivery_failed_id',
    'Текст обработан, доставка прервалась. ID для поддержки: {id}',
    'Text was processed, but delivery failed. Support ID: {id}',
  ],
  [
    'toast_delivery_failed_support',
    'Текст обработан, но доставка прервалась. Обратитесь в поддержку.',
    'Text was processed, but delivery failed. Contact support.',
  ],
  [
    'toast_transcribe_error',
    'Ошибка расшифровки. Попробуйте ещё раз.',
    'Transcription failed. Please try again.',
  ],
  ['toast_disk_recordings_title', 'Записи не сохраняются на диск', 'Recordings cannot be kept on disk'],
  [
    'toast_disk_recordings_msg',
    '{cause}. Новые записи хранятся в памяти и доставляются, пока приложение открыто.',
    '{cause}. New recordings are kept in memory and delivered while the app is open.',
  ],
  ['toast_disk_history_title', 'История не сохраняется', 'History cannot be saved'],
  [
    'toast_disk_history_msg',
    '{cause}. Тексты доставляются, но в историю не попадают.',
    '{cause}. Texts are delivered but do not reach the history.',
  ],
  ['toast_incomplete_title', 'Текст неполный: запись оборвалась', 'Incomplete text: the recording was cut short'],
  [
    'toast_incomplete_msg',
    'На диске кончилось место, и конец записи не сохранился. Текст сохранённой части — в буфере обмена (Ctrl+V).',
    'The disk ran out of space and the end of the recording was not kept. The text of the part kept is on the clipboard (Ctrl+V).',
  ],
  ['history_held', 'Только в памяти', 'In memory only'],
  ['history_incomplete', 'Неполная', 'Incomplete'],
  ['quit_confirm_title', 'Выйти и потерять записи?', 'Quit and lose recordings?'],
  [
    'quit_confirm_msg',
    'На диске нет места. Только в памяти: {count}. Если выйти сейчас, записанное пропадёт. Освободите место на диске или дождитесь доставки.',
    'The disk is full. Only in memory: {count}. If you quit now, what was recorded is lost. Free some disk space or wait until it is delivered.',
  ],
  ['quit_confirm_quit', 'Всё равно выйти', 'Quit anyway'],
  ['quit_confirm_cancel', 'Отмена', 'Cancel'],
  ['recordings_one', '{n} запись', '{n} recording'],
  ['recordings_few', '{n} записи', '{n} recordings'],
  ['recordings_many', '{n} записей', '{n} recordings'],
  ['recordings_other', '{n} записи', '{n} recordings'],
  ['disk_cause_no_space', 'Нет места на диске', 'No space left on device'],
  ['disk_cause_quota', 'Превышена дисковая квота', 'Disk quota exceeded'],
  ['disk_cause_read_only', 'Диск доступен только для чтения', 'The disk is read-only'],
  ['disk_cause_io', 'Ошибка чтения или записи диска', 'Disk read or write error'],
  ['toast_paste_failed_title', 'Текст в буфере обмена', 'Text is on the clipboard'],
  [
    'toast_paste_failed_msg',
    'Вставить не удалось — вставьте текст сами (Ctrl+V).',
    'Could not paste — paste it yourself (Ctrl+V).',
  ],
  ['toast_paste_consent_title', 'Рабочий стол ждёт вашего ответа', 'The desktop awaits your answer'],
  [
    'toast_paste_consent_msg',
    'Чтобы ввести текст, ТАВРИН просит у рабочего стола разрешения. Текст пока в буфере обмена. В окне рабочего стола включите «Разрешить удалённое взаимодействие» и нажмите «Дать доступ».',
    'To type the text, ТАВРИН asks the desktop for permission. Meanwhile the text is on the clipboard. In the desktop\'s dialog, switch on "Allow remote interaction" and press "Share".',
  ],
  ['upgrade_handed_title', 'Открываем страницу оплаты в браузере', 'Opening the payment page in your browser'],
  [
    'upgrade_handed_msg',
    'Тариф {plan}. Если страница не открылась, скопируйте ссылку в браузер. Вернитесь сюда после оплаты — статус обновится.',
    '{plan} plan. If the page did not open, copy the link into a browser. Return here after payment — status will update.',
  ],
  ['upgrade_failed_title', 'Не удалось открыть оплату', 'Could not open payment'],
  [
    'upgrade_no_browser_msg',
    'На этом компьютере не настроен веб-браузер. Скопируйте ссылку и откройте её в браузере:',
    'No web browser is set up on this computer. Copy the link and open it in a browser:',
  ],
  ['upgrade_copy_link', 'Копировать ссылку', 'Copy link'],
  ['billing_plan_activated', 'Тариф {label} активирован', '{label} plan activated'],
  ['billing_limits_applied', 'Новые лимиты применены.', 'New limits applied.'],
  [
    'toast_partial_title',
    'Текст не вставлен — ждём полный результат',
    'Text not inserted — waiting for full result',
  ],
  [
    'toast_partial_msg',
    'Частичный текст в буфере (Ctrl+V). Нажмите «Повтор» для полного текста.',
    'Partial text in clipboard (Ctrl+V). Press Retry for full text.',
  ],
  ['toast_partial_inserted_title', 'Вставлено (возможно неполностью)', 'Inserted (possibly incomplete)'],
  [
    'toast_partial_inserted_msg',
    'Запись прервана по таймеру. Полный текст в буфере — Ctrl+V.',
    'Recording cut by timer. Full text in clipboard — Ctrl+V.',
  ],
  ['toast_recording_cancelled', 'Запись отменена', 'Recording cancelled'],
  ['toast_record_start_failed', 'Не удалось начать запись', 'Failed to start recording'],
  ['toast_mic_lost_title', 'Микрофон отключён', 'Microphone disconnected'],
  [
    'toast_mic_lost_msg',
    'Запись остановлена — записанное до отключения отправляется.',
    'Recording stopped — what was recorded so far is being delivered.',
  ],
  ['updater_checking', 'Проверка обновлений…', 'Checking for updates…'],
  ['updater_no_updates_title', 'Обновлений нет', 'No updates'],
  ['updater_no_updates_msg', 'Вы на последней версии.', 'You are on the latest version.'],
  ['updater_available_title', 'Доступна версия {version}', 'Version {version} available'],
  ['updater_available_msg', 'Нажмите, чтобы скачать и установить.', 'Click to download and install.'],
  ['updater_downloading', 'Скачиваем обновление…', 'Downloading update…'],
  ['updater_installed_title', 'Обновление установлено', 'Update installed'],
  ['updater_installed_msg', 'Перезапускаем приложение…', 'Restarting application…'],
  ['updater_install_failed', 'Не удалось обновиться', 'Update failed'],
  ['updater_check_failed', 'Ошибка проверки обновлений', 'Update check failed'],
  ['auth_checking', 'Проверяем…', 'Checking…'],
  ['auth_signing_in', 'Входим…', 'Signing in…'],
  ['auth_code_error', 'Код состоит из 6 цифр', 'Code must be 6 digits'],
  ['pw_change', 'Сменить пароль', 'Change password'],
  ['pw_error_short', 'Пароль должен быть минимум 8 символов', 'Password must be at least 8 characters'],
  ['pw_error_mismatch', 'Пароли не совпадают', 'Passwords don\'t match'],
  ['pw_saving', 'Сохраняем…', 'Saving…'],
  ['pw_saved', 'Пароль сохранён', 'Password saved'],
  ['support_error_fields', 'Заполните оба поля', 'Please fill in both fields'],
  ['support_error_auth', 'Сначала войдите в аккаунт', 'Please sign in first'],
  ['support_sending', 'Отправляем…', 'Sending…'],
  [
    'support_sent',
    'Обращение отправлено. Ответ придёт на ваш email.',
    'Request sent. Reply will come to your email.',
  ],
  ['support_reply_btn', 'Ответить', 'Reply'],
  ['support_msg_you', 'Вы', 'You'],
  ['unit_min', 'мин', 'min'],
  ['unit_sec', 'сек', 'sec'],
  ['unit_min_short', 'м', 'min'],
  ['unit_per_month', '/мес', '/mo'],
  ['auth_password_account', 'Аккаунт', 'Account'],
  ['auth_code_sent', 'Код отправлен на', 'Code sent to'],
  ['auth_email_invalid', 'Введите корректный email', 'Enter a valid email address'],
  ['hotkey_listening', 'Нажмите сочетание…', 'Press a shortcut…'],
  ['style_hint_clean', 'Снять «эээ», расставить пунктуацию, разбить на абзацы', 'Remove fillers, add punctuation, split into paragraphs'],
  ['style_hint_casual', 'Сохранить разговорный тон, мягкая чистка', 'Keep the conversational tone, light cleanup'],
  ['style_hint_business', 'Формальный рабочий тон, активный залог, структура', 'Formal work tone, active voice, clear structure'],
  ['style_hint_email', 'Письмо с приветствием, темой и подписью', 'A letter with a greeting, subject and signature'],
  ['style_hint_notes', 'Конспект: ключевые тезисы, маркированные пункты', 'Summary: key points as bullets'],
  ['style_hint_task', 'Action-item: контекст, что сделать, срок', 'Action item: context, what to do, deadline'],
  ['style_hint_brief', 'Только суть, маркированные пункты', 'Just the gist, as bullets'],
  ['style_hint_post', 'Чёткий пост: крючок, абзацы, призыв к действию', 'A clear post: hook, paragraphs, call to action'],
  ['style_hint_poet', 'Поэтический стиль: образы, ритм, выразительность', 'Poetic style: imagery, rhythm, expression'],
  ['dict_error_duplicate', 'Этот термин уже в словаре', 'This term is already in the dictionary'],
  [
    'dict_error_limit',
    'Достигнут лимит (100 терминов) или термин слишком длинный (макс. 64 символа)',
    'Limit reached (100 terms) or the term is too long (max. 64 characters)',
  ],
  ['dict_error_add', 'Не удалось добавить — попробуйте ещё раз', 'Could not add — please try again'],
  ['dict_error_remove', 'Не удалось удалить — попробуйте ещё раз', 'Could not remove — please try again'],
  ['dict_error_connection', 'Ошибка соединения', 'Connection error'],
  ['dict_remove_label', 'Удалить «{term}»', 'Remove “{term}”'],
  ['support_status_open', 'Открыт', 'Open'],
  ['support_status_in_progress', 'В работе', 'In progress'],
  ['support_status_closed', 'Закрыт', 'Closed'],
  ['support_staff', 'Поддержка', 'Support'],
  [
    'support_ticket_closed',
    'Тикет закрыт. Чтобы продолжить — создайте новый через «Написать».',
    'Ticket closed. To continue, create a new one with the Write button.',
  ],
  ['support_reply_ph', 'Ваш ответ…', 'Your reply…'],
  ['chip_processing_one', 'обрабатываю...', 'processing...'],
  ['chip_processing_few', '{n} записи обрабатываются', '{n} recordings processing'],
  ['chip_processing_many', '{n} записей обрабатываются', '{n} recordings processing'],
  ['chip_inserted', 'вставлено', 'inserted'],
  ['chip_queue_one', '1 запись в очереди', '1 recording queued'],
  ['chip_queue_few', '{n} записи в очереди', '{n} recordings queued'],
  ['chip_queue_many', '{n} записей в очереди', '{n} recordings queued'],
  ['chip_retry', 'Повторить', 'Retry'],
  ['onboard_step1_title', 'Выберите язык', 'Choose your language'],
  ['onboard_step1_hint', 'Это можно изменить позже в настройках', 'You can change this later in settings'],
  ['onboard_step2_title', 'Разрешения', 'Permissions'],
  ['onboard_step2_mic_title', 'Микрофон', 'Microphone'],
  ['onboard_step2_mic_hint', 'Нужен, чтобы записывать вашу речь', 'Needed to record your speech'],
  ['onboard_step2_a11y_title', 'Универсальный доступ', 'Accessibility'],
  [
    'onboard_step2_a11y_hint',
    'Нужен, чтобы вставлять текст прямо в поле, где стоит курсор: ТАВРИН находит его через специальные возможности рабочего стола',
    'Needed to insert text straight into the field where your cursor is: ТАВРИН finds it through the desktop\'s accessibility support',
  ],
  ['onboard_step2_request_mic', 'Разрешить микрофон', 'Allow microphone'],
  ['onboard_step2_request_a11y', 'Открыть доступ', 'Grant access'],
  ['onboard_step2_granted', 'Доступ открыт', 'Access granted'],
  [
    'onboard_step2_mic_failed',
    'Не удалось открыть микрофон. Проверьте, что он подключён, и нажмите ещё раз.',
    'Could not open the microphone. Check that it is connected and press again.',
  ],
  ['onboard_step3_title', 'Как работает ТАВРИН', 'How ТАВРИН works'],
  ['onboard_step3_s1', 'Нажмите {hotkey} — начать запись', 'Press {hotkey} — start recording'],
  [
    'onboard_step3_s2',
    'Говорите — запись идёт, пока вы не нажмёте снова',
    'Speak — recording runs until you press again',
  ],
  [
    'onboard_step3_s3',
    'Нажмите {hotkey} снова — запись остановится, текст вставится туда, где стоит курсор',
    'Press {hotkey} again — recording stops and text inserts where your cursor is',
  ],
  [
    'onboard_step3_note',
    'Кнопки «Стоп» нет — второе нажатие хоткея заканчивает запись',
    'There is no Stop button — a second hotkey press ends recording',
  ],
  [
    'onboard_step3_change',
    'Если F5 занят — смените хоткей в Настройках',
    'If F5 is taken — change the hotkey in Settings',
  ],
  ['onboard_next', 'Далее', 'Next'],
  ['onboard_back', 'Назад', 'Back'],
  ['onboard_finish', 'Готово', 'Done'],
  ['overlay_state_idle', 'Готов', 'Ready'],
  ['overlay_state_recording', 'Запись', 'Recording'],
  ['overlay_state_transcribing', 'Расшифровка', 'Transcribing'],
  ['overlay_state_finalising', 'Обрабатываю', 'Processing'],
  ['overlay_hint_idle', 'Удерживайте чтобы записать', 'Hold to record'],
  ['overlay_hint_recording', 'Отпустите — отправим', 'Release — we\'ll send'],
  ['overlay_hint_transcribing', 'Чистим текст…', 'Cleaning text…'],
  ['overlay_hint_finalising', 'Финализирую запись…', 'Finalising recording…'],
  ['overlay_style_prefix', 'Стиль: ', 'Style: '],
  ['overlay_cancel', '✕ Отмена', '✕ Cancel'],
  ['overlay_saved', 'Сохранено', 'Saved'],
  ['ph_password', 'Пароль', 'Password'],
  ['ph_code', '123456', '123456'],
  ['ph_pw_current', 'Текущий пароль', 'Current password'],
  ['ph_pw_new', 'Новый пароль', 'New password'],
  ['ph_pw_confirm', 'Повторите пароль', 'Repeat password'],
  ['ph_dict', 'Слово или имя', 'Word or name'],
];

const TABLE = {
  ru: Object.fromEntries(ROWS.map(([key, ru]) => [key, ru])),
  en: Object.fromEntries(ROWS.map(([key, , en]) => [key, en])),
};

const UI_LANG_KEY = 'tavrin_ui_lang';
const TRANSCRIPTION_LANG_KEY = 'tavrin_transcription_lang';

function readStored(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // Storage unavailable: the preference lives until the next read only.
  }
}

/**
 * The processing styles the pages offer, in picker order, as the bridge's
 * list gives them (the native settings take the same); each has
 * `style_<style>` and `style_hint_<style>` texts. Here, beside their texts,
 * so that the pages that show them load no module of its own for the list.
 */
export const PROCESSING_STYLES = Object.freeze([...styles]);

/** The stored interface language if valid, else "en" for an English browser, else "ru". */
export function getUiLang() {
  const stored = readStored(UI_LANG_KEY);
  if (stored === 'ru' || stored === 'en') return stored;
  return String(globalThis.navigator?.language ?? '').startsWith('en') ? 'en' : 'ru';
}

// What the page redraws after a switch of the interface language, beyond
// its marked texts. One list per page load.
const langListeners = [];

/** Calls `listener` after every setUiLang, once the marked texts are redrawn. */
export function onUiLangChange(listener) {
  langListeners.push(listener);
}

/**
 * Stores the interface language, re-renders the document's marked texts and
 * runs the listeners; a listener that fails does not stop the others.
 */
export function setUiLang(lang) {
  writeStored(UI_LANG_KEY, lang);
  applyTranslations();
  for (const listener of langListeners) {
    try {
      listener(lang);
    } catch {
      // The other texts are still redrawn.
    }
  }
}

/** "auto", "ru" or "en"; anything else stored reads as "auto". */
export function getTranscriptionLang() {
  const stored = readStored(TRANSCRIPTION_LANG_KEY);
  return stored === 'ru' || stored === 'en' ? stored : 'auto';
}

export function setTranscriptionLang(lang) {
  writeStored(TRANSCRIPTION_LANG_KEY, lang);
}

/** The locale of dates, times and numbers the pages format. */
export function uiLocale() {
  return getUiLang() === 'en' ? 'en-US' : 'ru-RU';
}

/** The key's text in the interface language, else the Russian text, else the key. */
export function translate(key) {
  return TABLE[getUiLang()][key] ?? TABLE.ru[key] ?? key;
}

/** translate, then every "{name}" replaced by its value as text, in the order given. */
export function tf(key, values = {}) {
  let text = translate(key);
  for (const [name, value] of Object.entries(values)) {
    text = text.replaceAll(`{${name}}`, () => String(value));
  }
  return text;
}

/**
 * Re-renders the document's marked texts: data-i18n on elements without child
 * elements (others keep their markup), data-i18n-ph as the placeholder.
 */
export function applyTranslations(root = document) {
  const lang = getUiLang();
  document.documentElement.lang = lang;
  for (const el of root.querySelectorAll('[data-i18n]')) {
    if (el.childElementCount === 0) el.textContent = translate(el.dataset.i18n);
  }
  for (const el of root.querySelectorAll('[data-i18n-ph]')) {
    el.placeholder = translate(el.dataset.i18nPh);
  }
}

/** Writes the key's text into `el` and marks it, so that a switch of language redraws it. */
export function showKeyText(el, key) {
  el.dataset.i18n = key;
  el.textContent = translate(key);
}

/** Writes a text of no key (a service's answer, a count) and drops the element's mark. */
export function showPlainText(el, text) {
  delete el.dataset.i18n;
  el.textContent = text;
}

/** Both dictionaries, read-only. */
export const STRINGS = Object.freeze({ ru: Object.freeze(TABLE.ru), en: Object.freeze(TABLE.en) });
