#include "server/docs_pages.hpp"

#include <string>

namespace kelvo::server {

namespace {

// Shared look and the renderer: operations grouped by path, with parameters, body and answer schemas.
constexpr std::string_view kHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Veltrane - API</title>
<style>
body{font:14px/1.45 system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}
header{background:#1d2330;color:#fff;padding:14px 24px}header h1{margin:0;font-size:20px}
main{max-width:1000px;margin:0 auto;padding:16px 24px}
.op{background:#fff;border:1px solid #d9dde5;border-radius:6px;margin:8px 0}
.op summary{cursor:pointer;padding:8px 12px;display:flex;gap:12px;align-items:center}
.m{font-weight:700;min-width:64px;text-align:center;border-radius:4px;padding:2px 6px;color:#fff;font-size:12px}
.get{background:#2f7ed8}.post{background:#2e9e5b}.put{background:#c7862b}.patch{background:#7a5cc2}.delete{background:#c7433b}
.p{font-family:ui-monospace,monospace}.s{color:#5a6272}
.body{padding:4px 16px 12px;border-top:1px solid #eef0f4}
pre{background:#f1f3f6;padding:8px;border-radius:4px;overflow:auto;font-size:12px}
table{border-collapse:collapse}td,th{padding:2px 10px 2px 0;text-align:left}
</style></head><body><header><h1 id="title">Veltrane</h1></header><main id="root">Loading...</main>
<script>
"use strict";
function el(tag, cls, text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function refName(s){return s&&s.$ref?s.$ref.split("/").pop():null;}
function schemaText(s){if(!s)return "";const r=refName(s);if(r)return r;if(s.type==="array"&&s.items)return "list of "+schemaText(s.items);
  if(s.anyOf)return s.anyOf.map(schemaText).join(" or ");if(typeof s.type==="string")return s.type;
  return Object.keys(s).some(k=>k!=="title")?JSON.stringify(s):"any";}
// A JSON body by its schema's name; any other body (a multipart upload) by its media type.
function bodyText(body){const content=(body&&body.content)||{},json=content["application/json"];
  return json?schemaText(json.schema):Object.keys(content).join(", ");}
)HTML";

constexpr std::string_view kTail = R"HTML(
fetch("/openapi.json").then(r=>r.json()).then(render).catch(e=>{console.error(e);document.getElementById("root").textContent="Could not load the API description: "+e;});
</script></body></html>
)HTML";

constexpr std::string_view kDocsScript = R"HTML(
function render(doc){
  const root=document.getElementById("root");root.textContent="";
  document.getElementById("title").textContent=doc.info.title+" "+doc.info.version;
  for(const [path,item] of Object.entries(doc.paths)){
    for(const [method,op] of Object.entries(item)){
      const d=el("details","op"),s=el("summary");
      // An address ending in #<operationId> opens that operation.
      if(op.operationId)d.id=op.operationId;
      s.append(el("span","m "+method,method.toUpperCase()),el("span","p",path),el("span","s",op.summary||""));
      d.append(s);const b=el("div","body");
      if(op.parameters&&op.parameters.length){
        const t=el("table"),head=el("tr");head.append(el("th","","Parameter"),el("th","","In"),el("th","","Type"),el("th","","Required"));t.append(head);
        for(const p of op.parameters){const tr=el("tr");tr.append(el("td","p",p.name),el("td","",p.in),el("td","",schemaText(p.schema)),el("td","",p.required?"yes":"no"));t.append(tr);}
        b.append(t);}
      if(op.requestBody)b.append(el("p","","Body: "+bodyText(op.requestBody)));
      for(const [code,res] of Object.entries(op.responses||{})){const c=res.content&&res.content["application/json"];
        b.append(el("p","",code+" "+res.description+(c&&schemaText(c.schema)?": "+schemaText(c.schema):"")));}
      d.append(b);root.append(d);
    }
  }
  const wanted=location.hash&&document.getElementById(decodeURIComponent(location.hash.slice(1)));
  if(wanted&&wanted.tagName==="DETAILS"){wanted.open=true;wanted.scrollIntoView();}
}
)HTML";

constexpr std::string_view kRedocScript = R"HTML(
function render(doc){
  const root=document.getElementById("root");root.textContent="";
  document.getElementById("title").textContent=doc.info.title+" "+doc.info.version+" reference";
  root.append(el("h2","","Operations"));
  for(const [path,item] of Object.entries(doc.paths)){
    for(const [method,op] of Object.entries(item)){
      const d=el("div","op body");d.append(el("h3","",(op.summary||"")));
      d.append(el("p","p",method.toUpperCase()+" "+path));
      if(op.requestBody)d.append(el("p","","Body: "+bodyText(op.requestBody)));
      root.append(d);
    }
  }
  const schemas=(doc.components&&doc.components.schemas)||{};
  if(Object.keys(schemas).length){root.append(el("h2","","Schemas"));
    for(const [name,s] of Object.entries(schemas)){const d=el("div","op body");d.append(el("h3","",name),el("pre","",JSON.stringify(s,null,2)));root.append(d);}}
}
)HTML";

std::string make(std::string_view script) {
    std::string page(kHead);
    page += script;
    page += kTail;
    return page;
}

}  // namespace

std::string_view docs_page() {
    static const std::string page = make(kDocsScript);
    return page;
}

std::string_view redoc_page() {
    static const std::string page = make(kRedocScript);
    return page;
}

std::string_view oauth2_redirect_page() {
    static constexpr std::string_view page = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Veltrane - sign-in</title></head>
<body><p>Sign-in finished. You can close this window.</p>
<script>"use strict";if(window.opener){window.opener.postMessage({type:"oauth2-redirect",url:location.href},location.origin);window.close();}</script>
</body></html>
)HTML";
    return page;
}

}  // namespace kelvo::server
