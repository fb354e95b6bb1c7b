// The official Feishu Node SDK as an independent client of our fake platform: its WSClient
// receives events over the long connection and its Client answers each through message
// create. Usage: node sdk_client.js DOMAIN APP_ID APP_SECRET EVENTS
// Prints "EVENT <json>" per event, "SENT <json>" per answer, "LOG <text>" for SDK log lines,
// and ends after EVENTS events (exit 0) or 30 s (exit 2).
'use strict';
const Lark = require('@larksuiteoapi/node-sdk');

const [domain, appId, appSecret, wanted] = process.argv.slice(2);
const line = (kind, value) => process.stdout.write(`${kind} ${value}\n`);
const log = (...parts) =>
    line('LOG', parts.map((p) => (typeof p === 'string' ? p : JSON.stringify(p))).join(' '));
const logger = {
    error: log,
    warn: log,
    info: () => {},
    debug: () => {},
    trace: () => {}
};

const client =
    new Lark.Client({appId, appSecret, domain, logger, loggerLevel: Lark.LoggerLevel.warn});
let handled = 0;
const ws = new Lark.WSClient({
    appId,
    appSecret,
    domain,
    logger,
    loggerLevel: Lark.LoggerLevel.warn,
    autoReconnect: true,
    onReady: () => line('READY', '{}'),
    onError: (e) => log('onError', String(e)),
});

const finish = (code) => {
    ws.close({force: true});
    process.exit(code);
};
const limit = setTimeout(() => finish(2), 30000);

ws.start({
    eventDispatcher: new Lark.EventDispatcher({}).register({
        'im.message.receive_v1': async (data) => {
            line('EVENT', JSON.stringify({
                event_id: data.event_id,
                chat_id: data.message.chat_id,
                open_id: data.sender.sender_id.open_id,
                content: data.message.content
            }));
            const text = JSON.parse(data.message.content).text;
            const answer = await client.im.v1.message.create({
                params: {receive_id_type: 'chat_id'},
                data: {
                    receive_id: data.message.chat_id,
                    msg_type: 'text',
                    content: JSON.stringify({text: `QuenmoralAI：${text}`})
                },
            });
            line('SENT', JSON.stringify({code: answer.code, msg: answer.msg}));
            handled += 1;
            if (handled >= Number(wanted)) {
                // Leave time for the ack, which the SDK sends after this handler returns.
                setTimeout(() => {
                    clearTimeout(limit);
                    finish(0);
                }, 200);
            }
        },
    }),
});
