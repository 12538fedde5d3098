<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>KVAppStatus</name>
    <message>
        <source>客服电话：000-00000001  客服QQ 10000001</source>
        <translation>Tel: 000-00000001  QQ: 10000001</translation>
    </message>
    <message>
        <source>客服电话：000-00000002  客服QQ 10000002</source>
        <translation>Tel: 000-00000002  QQ: 10000002</translation>
    </message>
    <message>
        <source>客服电话：000-00000005</source>
        <translation>Tel: 000-00000005</translation>
    </message>
    <message>
        <source>0 &lt;font color=&quot;#000000&quot;&gt; B</source>
        <translation>0 &lt;font color=&quot;#000000&quot;&gt; B</translation>
    </message>
    <message>
        <source>%1</source>
        <translation>%1</translation>
    </message>
    <message>
        <source>:/images/%1/skin%2/</source>
        <translation>:/images/%1/skin%2/</translation>
    </message>
    <message>
        <source>:/images/public/</source>
        <translation>:/images/public/</translation>
    </message>
    <message>
        <source>:/images/%1/protected/</source>
        <translation>:/images/%1/protected/</translation>
    </message>
</context>
<context>
    <name>KVBottomBar</name>
    <message>
        <source>&lt;/B&gt;</source>
        <translation>&lt;/B&gt;</translation>
    </message>
    <message>
        <source>我们为您提供的不只是技术，更是服务！</source>
        <translation>Not Only Technology, But Great Service!</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;&amp;bull;如果您有任何疑问，请点击 “在线客服”;&lt;br&gt;</source>
        <translation>&lt;br&gt;&lt;br&gt;&amp;bull;Any questions? Click “Online Service”;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&amp;bull;如果您已经购买本软件，但不知道如何使用，可以点击 “在线客服” 来求助工程师远程协助恢复。&lt;br&gt; </source>
        <translation>&amp;bull;Bought the program but not sure how to use it? Click “Online Service” and an engineer helps you recover remotely.&lt;br&gt; </translation>
    </message>
    <message>
        <source>澜岳苹果复原巧匠软件是一款功能强大、有效地针对iPhone设备进行数据备份和恢复的软件。</source>
        <translation>Our iPhone recovery program is a powerful tool that backs up and recovers the data of iPhone devices.</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;&amp;bull;软件支持苹果手机数据恢复，苹果设备无需越狱就能够实现联系人、短信、图片以及微信聊天记录恢复。&lt;br&gt;</source>
        <translation>&lt;br&gt;&lt;br&gt;&amp;bull;It recovers contacts, messages, pictures and WeChat chats from an iPhone without jailbreaking it.&lt;br&gt;</translation>
    </message>
    <message>
        <source>%1/software/qq/</source>
        <translation>%1/software/qq/</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Note</translation>
    </message>
    <message>
        <source>HKEY_CURRENT_USER\Software\zudurazezirivorodiv\未找到INSTDIR!</source>
        <translation>HKEY_CURRENT_USER\Software\zudurazezirivorodiv\INSTDIR not found!</translation>
    </message>
    <message>
        <source>当前安装包正在使用，请稍后!</source>
        <translation>The installer is in use, please try again later!</translation>
    </message>
</context>
<context>
    <name>KVCancelDownloadWidget</name>
    <message>
        <source>下载的过程当中遇到问题!</source>
        <translation>The download ran into a problem!</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Note</translation>
    </message>
</context>
<context>
    <name>KVCopyFilePage</name>
    <message>
        <source>当前任务已耗时： %1:%2:%3</source>
        <translation>Time spent on this step: %1:%2:%3</translation>
    </message>
    <message>
        <source>恭喜您</source>
        <translation>Congratulations</translation>
    </message>
    <message>
        <source>恢复完成</source>
        <translation>Recovery complete</translation>
    </message>
    <message>
        <source>恢复未完成</source>
        <translation>Recovery not complete</translation>
    </message>
    <message>
        <source>选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!</source>
        <translation>The recovered data must not be stored where the data was lost: that could damage it a second time. Please choose another folder!</translation>
    </message>
    <message>
        <source>目标位置无法继续写入：%1。</source>
        <translation>The target can take no more data: %1.</translation>
    </message>
    <message>
        <source>恢复已中断。</source>
        <translation>The recovery was stopped.</translation>
    </message>
    <message>
        <source>部分文件未能完整恢复。</source>
        <translation>Some files could not be recovered whole.</translation>
    </message>
    <message>
        <source>完整恢复：%1 个文件</source>
        <translation>Recovered whole: %1 files</translation>
    </message>
    <message>
        <source>恢复失败：%1 个文件</source>
        <translation>Failed: %1 files</translation>
    </message>
    <message>
        <source>目标分区没有剩余空间</source>
        <translation>the target partition is full</translation>
    </message>
    <message>
        <source>超出了磁盘配额</source>
        <translation>the disk quota is exceeded</translation>
    </message>
    <message>
        <source>目标分区是只读的</source>
        <translation>the target partition is read-only</translation>
    </message>
    <message>
        <source>没有写入权限</source>
        <translation>no permission to write</translation>
    </message>
    <message>
        <source>目标设备读写出错</source>
        <translation>the target device reported an input/output error</translation>
    </message>
    <message>
        <source>路径中有一项不是文件夹</source>
        <translation>a part of the path is not a folder</translation>
    </message>
    <message>
        <source>已有同名的文件</source>
        <translation>a file of the same name exists</translation>
    </message>
    <message>
        <source>路径太长</source>
        <translation>the path is too long</translation>
    </message>
    <message>
        <source>错误代码 %1（%2）</source>
        <translation>error code %1 (%2)</translation>
    </message>
    <message>
        <source>这是数据恢复的最后一个步骤，请耐心等候恢复完成！</source>
        <translation>This is the last step of the recovery, please wait until it is complete!</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>恢复尚未完成，现在返回上一步可能导致恢复结果不完整，是否仍要返回上一步？</source>
        <translation>The recovery is not complete. Going back now may leave the recovered files incomplete. Go back anyway?</translation>
    </message>
    <message>
        <source>因中断未恢复：%1 个文件</source>
        <translation>Not copied (stopped): %1 files</translation>
    </message>
    <message>
        <source>文件已复制，但有些文件不完整</source>
        <translation>Files copied, but some are not whole</translation>
    </message>
    <message>
        <source>文件已复制</source>
        <translation>Files copied</translation>
    </message>
    <message>
        <source>选中的文件都已复制，但有些文件不完整：它们的内容可能不是原来的，使用前请先检查。</source>
        <translation>Every chosen file was copied, but some are not whole: their contents may not be what they were. Check them before you use them.</translation>
    </message>
    <message>
        <source>已复制，但已被其他文件覆盖：%1 个文件</source>
        <translation>Copied, but overwritten by another file: %1 files</translation>
    </message>
    <message>
        <source>已复制，但后面的部分是推测的：%1 个文件</source>
        <translation>Copied, but their later pieces were guessed: %1 files</translation>
    </message>
    <message>
        <source>已复制，但已损坏（格式检查未通过）：%1 个文件</source>
        <translation>Copied, but damaged (their format check fails): %1 files</translation>
    </message>
    <message>
        <source>部分恢复（无法读取的部分以零填充，或短于原大小）：%1 个文件</source>
        <translation>Recovered in part (unreadable parts filled with zeros, or shorter than the file was): %1 files</translation>
    </message>
    <message>
        <source>目标位置无法再写入，未复制：%1 个文件</source>
        <translation>Not copied, as the target took no more: %1 files</translation>
    </message>
    <message>
        <source>源磁盘上有 %1 个扇区无法读取，其内容以零代替。</source>
        <translation>%1 sectors of the source disk could not be read: zeros stand in their place.</translation>
    </message>
</context>
<context>
    <name>KVDeviceList</name>
    <message>
        <source>硬盘</source>
        <translation>Disk</translation>
    </message>
    <message>
        <source>分区</source>
        <translation>Partition</translation>
    </message>
    <message>
        <source>电脑中未发现可用移动存储设备，请插好存储设备。&lt;br&gt;如果是内存卡，请连接读卡器后再连接电脑，重新检测即可。&lt;br&gt;是否重新检测？</source>
        <translation>No removable storage device was found. Please plug in the device.&lt;br&gt;For a memory card, connect a card reader first, then the card.&lt;br&gt;Look again?</translation>
    </message>
    <message>
        <source>其他</source>
        <translation>Other</translation>
    </message>
    <message>
        <source>%1分区</source>
        <translation>%1 partition</translation>
    </message>
</context>
<context>
    <name>KVFileThumbailLabel</name>
    <message>
        <source>border: 1px solid black ; border-radius: 1px ;</source>
        <translation>border: 1px solid black ; border-radius: 1px ;</translation>
    </message>
</context>
<context>
    <name>KVFileWidget</name>
    <message>
        <source>&lt;B&gt;&lt;font color=&quot;#000000&quot; size=3&gt;</source>
        <translation>&lt;B&gt;&lt;font color=&quot;#000000&quot; size=3&gt;</translation>
    </message>
</context>
<context>
    <name>KVLineTable</name>
    <message>
        <source>已花费时间: %1分%2秒</source>
        <translation>Time spent: %1 min %2 s</translation>
    </message>
    <message>
        <source>丢失的文件</source>
        <translation>Lost files</translation>
    </message>
    <message>
        <source>格式化丢失的文件</source>
        <translation>Lost files of the formatted volume</translation>
    </message>
    <message>
        <source>FAT/丢失的文件</source>
        <translation>FAT/Lost files</translation>
    </message>
    <message>
        <source>FAT/文件碎片</source>
        <translation>FAT/File fragments</translation>
    </message>
    <message>
        <source>回收站%1_丢失的文件</source>
        <translation>Recycle_bin%1_Lost files</translation>
    </message>
    <message>
        <source>%1_文件</source>
        <translation>%1_files</translation>
    </message>
    <message>
        <source>%1_碎片</source>
        <translation>%1_fragments</translation>
    </message>
    <message>
        <source>搜索到一个分区，大小为 %1。</source>
        <translation>Found a partition of %1.</translation>
    </message>
</context>
<context>
    <name>KVNoFilePage</name>
    <message>
        <source>&lt;br&gt;您还可以试试：&lt;br&gt;</source>
        <translation>&lt;br&gt;You can still try:&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;br&gt;此功能有较大概率能够发现数据，但扫描时间可能较长。&lt;br&gt;</source>
        <translation>&lt;br&gt;This mode is likely to find data, but the scan may take long.&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; 如需帮助，请联系我们获得7*24协助</source>
        <translation>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; Need help? Contact us, 24/7</translation>
    </message>
    <message>
        <source>&lt;br&gt;扫描已被中断，中断前未扫描到可恢复文件。&lt;br&gt;</source>
        <translation>&lt;br&gt;The scan was stopped before it found any file.&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;br&gt;未能在此磁盘上找到丢失的分区。&lt;br&gt;</source>
        <translation>&lt;br&gt;No lost partition was found on this disk.&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;br&gt;回收站中未找到文件：分区上没有回收站，或回收站已被清空。&lt;br&gt;</source>
        <translation>&lt;br&gt;No files in a recycle bin: the drives have none, or it was emptied.&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;br&gt;此分区上没有可读取的文件系统：分区可能未格式化、引导扇区已损坏，或文件系统类型不受支持。&lt;br&gt;</source>
        <translation>&lt;br&gt;No readable file system on this partition: it may be unformatted, its boot sector damaged, or its file system of a kind not supported.&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;br&gt;当前路径下未能扫描到可恢复文件：扫描中发现部分文件目录信息已经被破坏。&lt;br&gt;</source>
        <translation>&lt;br&gt;No files found here: the scan found folder records damaged.&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;br&gt;已读取此分区的文件系统，但其中未找到已删除或丢失的文件。&lt;br&gt;</source>
        <translation>&lt;br&gt;The file system of this partition was read: it holds no deleted or lost files.&lt;br&gt;</translation>
    </message>
</context>
<context>
    <name>KVPathPage</name>
    <message>
        <source>目标文件夹</source>
        <translation>Target folder</translation>
    </message>
    <message>
        <source>请选择一个路径存放恢复出的文件</source>
        <translation>Choose a folder for the recovered files</translation>
    </message>
    <message>
        <source>RecoveredData</source>
        <translation>RecoveredData</translation>
    </message>
    <message>
        <source>恢复到(文件数量 = %1, 总大小 = %2)</source>
        <translation>Recover to (files = %1, total size = %2)</translation>
    </message>
    <message>
        <source>&lt;B&gt;&lt;font color=&quot;#000000&quot;&gt;如果  </source>
        <translation>&lt;B&gt;&lt;font color=&quot;#000000&quot;&gt;If  </translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#ff8c05&quot;&gt;</source>
        <translation>&lt;font color=&quot;#ff8c05&quot;&gt;</translation>
    </message>
    <message>
        <source> &lt;font color=&quot;#000000&quot;&gt;盘存在未恢复的文件，请选择其他分区存放恢复的文件!&lt;/B&gt;</source>
        <translation> &lt;font color=&quot;#000000&quot;&gt; holds lost files, choose another partition!&lt;/B&gt;</translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#000000&quot;&gt;请选择目录存放恢复出来的文件</source>
        <translation>&lt;font color=&quot;#000000&quot;&gt;Choose a folder for the recovered files</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;选择恢复文件：&lt;font color=&quot;#ff0000&quot;&gt;</source>
        <translation>&lt;br&gt;&lt;br&gt;Files chosen: &lt;font color=&quot;#ff0000&quot;&gt;</translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#000000&quot;&gt;个</source>
        <translation>&lt;font color=&quot;#000000&quot;&gt;</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;文件总大小为：&lt;&gt;&lt;font color=&quot;#ff0000&quot;&gt;</source>
        <translation>&lt;br&gt;&lt;br&gt;Total size: &lt;&gt;&lt;font color=&quot;#ff0000&quot;&gt;</translation>
    </message>
    <message>
        <source>选择存放路径</source>
        <translation>Choose the target folder</translation>
    </message>
    <message>
        <source>没有文件被选中，请先选择要恢复的文件！</source>
        <translation>No file is checked. Please check the files to recover first!</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>不合法的存放路径！</source>
        <translation>Not a valid target folder!</translation>
    </message>
    <message>
        <source>选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!</source>
        <translation>The recovered data must not be stored where the data was lost: that could damage it a second time. Please choose another folder!</translation>
    </message>
    <message>
        <source>所选择的分区剩余空间不足，请重新选择存放路径，或是减少此次恢复的文件数量！</source>
        <translation>The chosen partition has too little free space. Please choose another folder, or recover fewer files!</translation>
    </message>
    <message>
        <source>无法创建存放恢复数据的文件夹（%1），请重新选择存放路径!</source>
        <translation>The folder for the recovered data cannot be made (%1). Please choose another folder!</translation>
    </message>
</context>
<context>
    <name>KVPreviewView</name>
    <message>
        <source>&lt;center&gt;文件预览&lt;/center&gt;</source>
        <translation>&lt;center&gt;File preview&lt;/center&gt;</translation>
    </message>
</context>
<context>
    <name>KVRecoverThread</name>
    <message>
        <source>恢复开始</source>
        <translation>Start recovering</translation>
    </message>
</context>
<context>
    <name>KVRecoveryModePage</name>
    <message>
        <source>恢复被永久删除的文件或者目录 &lt;br&gt; &lt;br&gt; </source>
        <translation>Recover files or folders deleted for good &lt;br&gt; &lt;br&gt; </translation>
    </message>
    <message>
        <source>&amp;bull; 可以只恢复指定分区的文件 &lt;br&gt; </source>
        <translation>&amp;bull; Recover the files of one partition only &lt;br&gt; </translation>
    </message>
    <message>
        <source>&amp;bull; 支持恢复原来的文件名 &lt;br&gt; </source>
        <translation>&amp;bull; Original file names are kept &lt;br&gt; </translation>
    </message>
    <message>
        <source>&amp;bull; 恢复后保持原有目录结构</source>
        <translation>&amp;bull; The folder structure is kept</translation>
    </message>
    <message>
        <source>恢复格式化前硬盘中的文件,&lt;br&gt;可解决以下问题</source>
        <translation>Recover the files a disk held before it was formatted,&lt;br&gt;for example when</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;&amp;bull;重装系统时格式化磁盘</source>
        <translation>&lt;br&gt;&lt;br&gt;&amp;bull;a disk was formatted while reinstalling the system</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;磁盘文件全部异常消失</source>
        <translation>&lt;br&gt;&amp;bull;all files of a disk vanished</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;磁盘文件变成奇怪文件名</source>
        <translation>&lt;br&gt;&amp;bull;files of a disk got strange names</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;文件夹双击提示错误</source>
        <translation>&lt;br&gt;&amp;bull;opening a folder shows an error</translation>
    </message>
    <message>
        <source>应急抢救U盘中的文件, 支持:</source>
        <translation>Rescue the files of a removable device:</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;&amp;bull;U盘</source>
        <translation>&lt;br&gt;&lt;br&gt;&amp;bull;USB drives</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;手机存储卡</source>
        <translation>&lt;br&gt;&amp;bull;phone memory cards</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;相机存储卡</source>
        <translation>&lt;br&gt;&amp;bull;camera memory cards</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;提示未格式化的设备</source>
        <translation>&lt;br&gt;&amp;bull;devices reported as not formatted</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;除硬盘损坏所有情况的数据恢复</source>
        <translation>&lt;br&gt;&amp;bull;every case but a broken device</translation>
    </message>
    <message>
        <source>恢复回收站已清空的文件</source>
        <translation>Recover files emptied from the recycle bin</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;&amp;bull;自动分析回收站所在路径</source>
        <translation>&lt;br&gt;&lt;br&gt;&amp;bull;Finds the recycle bin by itself</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;支持恢复原来的文件名(限win8.1,win8,win7,vista系统)</source>
        <translation>&lt;br&gt;&amp;bull;Original file names are kept (recycle bins of Windows Vista to 8.1)</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;xp回收站文件会被改名，但后缀不变</source>
        <translation>&lt;br&gt;&amp;bull;Files from a Windows XP recycle bin are renamed but keep their extensions</translation>
    </message>
    <message>
        <source>抢救丢失分区中的文件名,有效恢复:</source>
        <translation>Rescue the files of lost partitions:</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;&amp;bull;误删除分区和重新分区后分区丢失</source>
        <translation>&lt;br&gt;&lt;br&gt;&amp;bull;partitions deleted by mistake or lost by repartitioning</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;分区无法打开，并提示格式化</source>
        <translation>&lt;br&gt;&amp;bull;a partition that cannot be opened and asks to be formatted</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;系统误ghost，导致原来的分区丢失</source>
        <translation>&lt;br&gt;&amp;bull;partitions lost by restoring a disk image over them</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;双击分区提示需要格式化</source>
        <translation>&lt;br&gt;&amp;bull;a partition that asks to be formatted when opened</translation>
    </message>
    <message>
        <source>用万能恢复功能应急抢救文档、视频、图片等常用数据</source>
        <translation>Rescue documents, videos, pictures and other common files by their contents</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;&amp;bull;深度分析丢失文件所在硬盘</source>
        <translation>&lt;br&gt;&lt;br&gt;&amp;bull;Deep analysis of the disk the files were lost on</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;文件系统损坏也可恢复</source>
        <translation>&lt;br&gt;&amp;bull;Works even when the file system is damaged</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;只要数据还存在就能恢复</source>
        <translation>&lt;br&gt;&amp;bull;Recovers whatever data is still there</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;不支持恢复原来的文件名</source>
        <translation>&lt;br&gt;&amp;bull;Original file names are not recovered</translation>
    </message>
    <message>
        <source>&lt;br&gt;&amp;bull;当其它方法恢复失败，推荐使用此功能</source>
        <translation>&lt;br&gt;&amp;bull;Recommended when the other modes fail</translation>
    </message>
    <message>
        <source>启动删除恢复</source>
        <translation>Start undelete</translation>
    </message>
    <message>
        <source>启动格式化恢复</source>
        <translation>Start unformat</translation>
    </message>
    <message>
        <source>启动分区恢复</source>
        <translation>Start partition recovery</translation>
    </message>
    <message>
        <source>启动深度恢复</source>
        <translation>Start deep recovery</translation>
    </message>
    <message>
        <source>启动移动设备恢复</source>
        <translation>Start removable device recovery</translation>
    </message>
    <message>
        <source>启动回收站恢复</source>
        <translation>Start recycle bin recovery</translation>
    </message>
</context>
<context>
    <name>KVRecoveryPage</name>
    <message>
        <source>不限</source>
        <translation>Any</translation>
    </message>
    <message>
        <source>今天</source>
        <translation>Today</translation>
    </message>
    <message>
        <source>本周</source>
        <translation>This week</translation>
    </message>
    <message>
        <source>本月</source>
        <translation>This month</translation>
    </message>
    <message>
        <source>今年</source>
        <translation>This year</translation>
    </message>
    <message>
        <source>小(0-100KB)</source>
        <translation>Small (0-100KB)</translation>
    </message>
    <message>
        <source>中(100KB-1MB)</source>
        <translation>Medium (100KB-1MB)</translation>
    </message>
    <message>
        <source>大(1MB-100MB)</source>
        <translation>Large (1MB-100MB)</translation>
    </message>
    <message>
        <source>特大(100MB以上)</source>
        <translation>Huge (over 100MB)</translation>
    </message>
    <message>
        <source>文档</source>
        <translation>Documents</translation>
    </message>
    <message>
        <source>图片</source>
        <translation>Pictures</translation>
    </message>
    <message>
        <source>视频</source>
        <translation>Videos</translation>
    </message>
    <message>
        <source>音频</source>
        <translation>Audio</translation>
    </message>
    <message>
        <source>压缩包</source>
        <translation>Archives</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; 找不到丢失的文件？请您联系我们&lt;/B&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; Cannot find your lost files? Contact us&lt;/B&gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>文件名</source>
        <translation>File name</translation>
    </message>
    <message>
        <source>文件大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>最后修改时间</source>
        <translation>Last modified</translation>
    </message>
    <message>
        <source>扫描到的文件</source>
        <translation>Files found</translation>
    </message>
    <message>
        <source>最后一个步骤：创建目录！</source>
        <translation>Last step: building the folders!</translation>
    </message>
    <message>
        <source>找到的文件_</source>
        <translation>Found files_</translation>
    </message>
    <message>
        <source>找到的分区_</source>
        <translation>Found partition_</translation>
    </message>
    <message>
        <source>回收站中找到的文件_</source>
        <translation>Found in recycle bin_</translation>
    </message>
    <message>
        <source>包含%1个子文件和目录</source>
        <translation>Holds %1 files and folders</translation>
    </message>
    <message>
        <source>正在搜索文件...</source>
        <translation>Searching files...</translation>
    </message>
    <message>
        <source>没有找到符合条件的文件。</source>
        <translation>No file matches.</translation>
    </message>
    <message>
        <source>正在启动新任务...</source>
        <translation>Starting a new task...</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Condition</translation>
    </message>
</context>
<context>
    <name>KVRekindoWizardFace</name>
    <message>
        <source>恢复尚未完成，确定要中断恢复？</source>
        <translation>The recovery is not complete. Stop it?</translation>
    </message>
</context>
<context>
    <name>KVScanThread</name>
    <message>
        <source>扫描开始</source>
        <translation>Starting</translation>
    </message>
    <message>
        <source>正在初始化扫描过程...</source>
        <translation>Starting...</translation>
    </message>
</context>
<context>
    <name>KVScanningPage</name>
    <message>
        <source>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; 如需帮助，请联系我们获得7*24协助</source>
        <translation>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; Need help? Contact us, 24/7</translation>
    </message>
    <message>
        <source>当前任务已耗时： %1:%2:%3</source>
        <translation>Time spent on this step: %1:%2:%3</translation>
    </message>
    <message>
        <source>中断扫描：结束当前步骤，显示已找到的文件</source>
        <translation>Stop the scan: ends the current step and shows the files found so far</translation>
    </message>
    <message>
        <source>当前进程无法中断，请耐心等候!</source>
        <translation>This step cannot be stopped, please wait!</translation>
    </message>
    <message>
        <source>如果您试图恢复智能手机中的数据，为了保证更好的恢复效果，请 &lt;a href=&quot;%1/software/phone&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt;下载&lt;/font&gt;&lt;/B&gt;&lt;/a&gt; 我们专门为智能手机定制开发的手机数据恢复软件</source>
        <translation>To recover the data of a smartphone, &lt;a href=&quot;%1/software/phone&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt;download&lt;/font&gt;&lt;/B&gt;&lt;/a&gt; our recovery program made for smartphones: it recovers more</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>现在中断扫描会导致无法扫描出所有丢失的文件，会影响最终恢复效果。&lt;br&gt;您确定要中断扫描吗？</source>
        <translation>Stopping the scan now means not all lost files are found, and fewer can be recovered.&lt;br&gt;Stop the scan?</translation>
    </message>
    <message>
        <source>用户点击中断扫描</source>
        <translation>User stopped the scan</translation>
    </message>
</context>
<context>
    <name>KVSelectDevicePage</name>
    <message>
        <source>设备</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>驱动号</source>
        <translation>Drive</translation>
    </message>
    <message>
        <source>描述</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; 如需帮助，请联系我们获得7*24协助</source>
        <translation>&lt;a href=&quot;%1/software/contact/&quot;&gt;&lt;B&gt;&lt;font color=&quot;#2222bb&quot;&gt; Need help? Contact us, 24/7</translation>
    </message>
    <message>
        <source>没有检测到设备！</source>
        <translation>No device was found!</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>请选择您要扫描的设备！</source>
        <translation>Please choose the device to scan!</translation>
    </message>
    <message>
        <source>暂不支持此种分区模式，请尝试使用万能恢复！</source>
        <translation>This kind of partition is not supported yet, please try the deep recovery!</translation>
    </message>
    <message>
        <source>选取设备(%1-%2)</source>
        <translation>Device chosen(%1-%2)</translation>
    </message>
</context>
<context>
    <name>KVUpdate</name>
    <message>
        <source>正在下载</source>
        <translation>Downloading</translation>
    </message>
    <message>
        <source>%1/software/count/install.asp?method=open&amp;version=%2&amp;installname=%3</source>
        <translation>%1/software/count/install.asp?method=open&amp;version=%2&amp;installname=%3</translation>
    </message>
    <message>
        <source>检测到软件有更新，新版本的软件具备更强的数据恢复能力！是否立即更新?</source>
        <translation>Detect a new update, update for more powerful edition now?</translation>
    </message>
    <message>
        <source>正在下载新版本的软件。版本号：%1。</source>
        <translation>Downloading the new edition... Version: %1。</translation>
    </message>
    <message>
        <source> </source>
        <translation> </translation>
    </message>
    <message>
        <source>更新包过大，已停止下载。</source>
        <translation>The update package is too large; its download was stopped.</translation>
    </message>
</context>
<context>
    <name>KVUsrInfo</name>
    <message>
        <source>softName=%1&amp;version=%2&amp;encoding=%3&amp;Target=%4&amp;Mehod=%5&amp;skin=%6&amp;language=%7</source>
        <translation>softName=%1&amp;version=%2&amp;encoding=%3&amp;Target=%4&amp;Mehod=%5&amp;skin=%6&amp;language=%7</translation>
    </message>
    <message>
        <source>主程序</source>
        <translation>Main Program</translation>
    </message>
</context>
<context>
    <name>KVVerdictText</name>
    <message>
        <source>已被覆盖</source>
        <translation>Overwritten</translation>
    </message>
    <message>
        <source>它的簇现在被其他文件使用，恢复出的内容可能属于那个文件。</source>
        <translation>Its clusters are used by another file now: what is recovered may be that file&apos;s contents.</translation>
    </message>
    <message>
        <source>已损坏</source>
        <translation>Damaged</translation>
    </message>
    <message>
        <source>按它的文件格式检查，结构已损坏或结尾不对。</source>
        <translation>Its format check fails: its structure is broken, or it ends elsewhere.</translation>
    </message>
    <message>
        <source>不完整</source>
        <translation>Partial</translation>
    </message>
    <message>
        <source>它有一部分无法读取或已缺失，恢复出的文件在那里是零，或者比原文件短。</source>
        <translation>Part of it could not be read or is missing: the recovered file holds zeros there, or is shorter than the file was.</translation>
    </message>
    <message>
        <source>部分为推测</source>
        <translation>Guessed</translation>
    </message>
    <message>
        <source>它后面的部分是推测出来的：磁盘上没有记录它们在哪里，可能不是这个文件的内容。</source>
        <translation>Its later pieces were guessed: the disk does not record where they lie, so they may not be this file&apos;s.</translation>
    </message>
    <message>
        <source>%1：%2</source>
        <translation>%1: %2</translation>
    </message>
</context>
<context>
    <name>KVWizardTitleBar</name>
    <message>
        <source>查看软件使用帮助（视频教程） &lt;br&gt; &lt;br&gt; </source>
        <translation>Help manual including video tutorials &lt;br&gt; &lt;br&gt; </translation>
    </message>
    <message>
        <source>&amp;bull; 软件使用向导式界面，即使您不是电脑高手，也可轻松使用! &lt;br&gt; </source>
        <translation>&amp;bull; Friendly wizard interface, safe and easy-to-use for beginners. &lt;br&gt;</translation>
    </message>
    <message>
        <source>&amp;bull; 我们为您准备了详细的视频教程，让您更能轻松上手! &lt;br&gt; </source>
        <translation>&amp;bull; Video tutorials, the easy way to learn how to recover! &lt;br&gt;</translation>
    </message>
    <message>
        <source>点击查看最新用户评价 &lt;br&gt; &lt;br&gt; </source>
        <translation>Click to view the latest reviews &lt;br&gt; &lt;br&gt; </translation>
    </message>
    <message>
        <source>&amp;bull; 用户的满意，是我们毕生追求 &lt;br&gt; </source>
        <translation>&amp;bull; User satisfaction is our pursuit &lt;br&gt;</translation>
    </message>
    <message>
        <source>%1/software/service</source>
        <translation>%1/software/service</translation>
    </message>
    <message>
        <source>%1/software/help/</source>
        <translation>%1/software/help/</translation>
    </message>
    <message>
        <source>%1/software/praise/</source>
        <translation>%1/software/praise/</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>&lt;B&gt;&lt;font color=&quot;#ffffff&quot;&gt; 版本:</source>
        <translation>&lt;B&gt;&lt;font color=&quot;#ffffff&quot;&gt; Current Version:</translation>
    </message>
    <message>
        <source>&lt;B&gt;&lt;font color=&quot;#ffffff&quot;&gt;</source>
        <translation>&lt;B&gt;&lt;font color=&quot;#ffffff&quot;&gt;</translation>
    </message>
    <message>
        <source>正在努力恢复文件&lt;/B&gt;</source>
        <translation>Recovering the files&lt;/B&gt;</translation>
    </message>
    <message>
        <source>文件名:</source>
        <translation>File name:</translation>
    </message>
    <message>
        <source>&lt;br&gt;文件大小:</source>
        <translation>&lt;br&gt;Size:</translation>
    </message>
    <message>
        <source>&lt;/B&gt;</source>
        <translation>&lt;/B&gt;</translation>
    </message>
    <message>
        <source> </source>
        <translation> </translation>
    </message>
    <message>
        <source>文件已下载到：%1</source>
        <translation>The file was downloaded to: %1</translation>
    </message>
    <message>
        <source>选择恢复路径&lt;/B&gt;</source>
        <translation>Choose where to recover to&lt;/B&gt;</translation>
    </message>
    <message>
        <source>请选择您遇到的问题</source>
        <translation>What happened to your files?</translation>
    </message>
    <message>
        <source>(鼠标停留在功能按钮可查看详情)&lt;/B&gt;</source>
        <translation> (hover for details)&lt;/B&gt;</translation>
    </message>
    <message>
        <source>最后修改</source>
        <translation>Modified</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>文件名</source>
        <translation>File name</translation>
    </message>
    <message>
        <source>文件类型</source>
        <translation>File type</translation>
    </message>
    <message>
        <source>&lt;B&gt;&lt;font color=&quot;#000000&quot; size=3&gt;</source>
        <translation>&lt;B&gt;&lt;font color=&quot;#000000&quot; size=3&gt;</translation>
    </message>
    <message>
        <source>扫描结果&lt;/B&gt;			</source>
        <translation>Scan result&lt;/B&gt;			</translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#101010&quot; size=2&gt;</source>
        <translation>&lt;font color=&quot;#101010&quot; size=2&gt;</translation>
    </message>
    <message>
        <source>小提示：经过回收站删除的文件，可能被系统重命名。</source>
        <translation>Tip: files deleted through the recycle bin may have been renamed by the system.</translation>
    </message>
    <message>
        <source>正在努力搜索文件&lt;/B&gt;</source>
        <translation>Searching files&lt;/B&gt;</translation>
    </message>
    <message>
        <source>选择要恢复的文件所在位置:&lt;/B&gt;</source>
        <translation>Choose where the lost files were:&lt;/B&gt;</translation>
    </message>
    <message>
        <source>尊敬的用户</source>
        <translation>Dear user</translation>
    </message>
    <message>
        <source>数据恢复需要扫描你的硬盘信息，所以必须以管理员身份运行。&lt;br&gt;请以管理员身份打开软件！</source>
        <translation>To scan the disk for data recovery, &lt;br&gt;please run this program as administrator.</translation>
    </message>
    <message>
        <source>软件目前正在运行!</source>
        <translation>The program is already running!</translation>
    </message>
    <message>
        <source>启动程序</source>
        <translation>Start program</translation>
    </message>
</context>
</TS>
