<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru" sourcelanguage="en">
<context>
    <name></name>
    <message id="navNodes">
        <source>Nodes</source>
        <translation>Узлы (неполный каталог)</translation>
    </message>
</context>
</TS>
